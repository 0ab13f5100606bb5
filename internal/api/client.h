// Client of the certificate service: the summary list of a certificate name and
// the full record of one certificate, fetched over HTTP or HTTPS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "internal/api/url.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quorvalin::api {

// One element of the summary list of a certificate name.
struct CertSummary {
  std::string Serial;
  bool Active = false;
  std::string Status;
  bool Managed = false;
  std::optional<std::string> Expires;  // absent when the service sends null or nothing
};

// The full record of one certificate, with its PEM texts.
struct CertDetail {
  std::string Name;
  bool Active = false;
  std::string Status;
  bool Managed = false;
  std::string Serial;
  std::optional<std::string> Expires;  // absent when the service sends null or nothing
  std::string Cert;
  std::string Chain;
  std::string Key;  // empty when the service withholds the key
};

class Client;

namespace detail {
struct Exchange;  // one response as libcurl delivers it (client.cpp)
}  // namespace detail

// Sets a field of a Client while New builds it.
using ClientOption = std::function<void(Client&)>;

// An option that sets the agent token, with leading and trailing white space
// removed. An empty token means no token header is sent.
ClientOption WithAgentToken(std::string token);

// An option that lets a batch (GetActiveSummaries, GetBySerials) have up to n
// requests in flight at once; n of 1 or less keeps every request one after
// the other, and with it every answer and failure as a lone request gives it.
ClientOption WithParallel(int64_t n);

// Builds a Client for the service at baseURL. timeout bounds each whole exchange,
// redirects and body included (zero or less: no time-out). Options are applied in
// order; empty ones are skipped. Fails with "parse base_url: ...",
// "base_url must start with http:// or https:// (got %q)" or
// "base_url must include a host".
[[nodiscard]] base::Result<std::unique_ptr<Client>> New(const std::string& baseURL, std::chrono::nanoseconds timeout,
                                                        const std::vector<ClientOption>& options);

// Talks to the certificate service over one kept-alive connection, and a
// batch over up to parallel() more: multiplexed streams of one connection
// when the service offers HTTP/2 over TLS, else up to parallel() HTTP/1.1
// connections. Safe to use from several threads: calls are serialised.
//
// With parallel() above 1 the client remembers, until BeginPoll, the first
// failure of each origin that came without an HTTP answer (refused, reset,
// timed out, TLS or name lookup failed): a later request to that origin is
// not sent and fails with
//   "GET <url>: not sent: the certificate service failed earlier in this poll: <that failure>"
// An answer of any status is an answer and trips nothing.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET {base path}/api/v1/cert/{name}: the summary list. Empty on failure.
  [[nodiscard]] base::Result<std::vector<CertSummary>> GetActiveSummary(const base::Context& ctx,
                                                                        const std::string& name);
  // GET {base path}/api/v1/cert/{name}/{serial}: one certificate record.
  [[nodiscard]] base::Result<CertDetail> GetBySerial(const base::Context& ctx, const std::string& name,
                                                     const std::string& serial);

  // The summary lists of names and the records of (name, serial) pairs,
  // fetched side by side, at most parallel() at a time, started in the order
  // given: one answer per request in that order, each what GetActiveSummary or
  // GetBySerial gives for it alone (its own bounds, time-out, redirects and
  // error text). Bodies in flight are held to about two of the largest
  // allowed; a transfer that would pass that waits until another is done. A
  // cancelled ctx ends every transfer at once; the requests not reached fail
  // with "GET <url>: context canceled".
  [[nodiscard]] std::vector<base::Result<std::vector<CertSummary>>> GetActiveSummaries(
      const base::Context& ctx, const std::vector<std::string>& names);
  [[nodiscard]] std::vector<base::Result<CertDetail>> GetBySerials(
      const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& keys);

  // How many requests a batch has in flight at once (at least 1).
  [[nodiscard]] size_t parallel() const { return parallel_; }
  // Forgets the failed origins: the next requests try the service again.
  void BeginPoll();
  // The most body bytes (buffer capacity) a batch has held at once since New.
  [[nodiscard]] size_t bodyPeak() const;

  // Called every 250 ms or so while a request waits on the network, when
  // the client has a time-out (the request is bounded by it).
  void setWaiting(std::function<void()> fn);

  // The request URL for the path parts below the base path: the base path and
  // the parts joined by slashes, cleaned, percent-encoded, with the base URL's
  // user information, query and fragment. The password is included as given.
  [[nodiscard]] std::string join(const std::vector<std::string>& parts) const;

  // One GET of url (a URL made by join), its body decoded into *out. On failure
  // *out is left empty. Every URL in an error has its password masked as "xxxxx":
  //   "GET <url>: <libcurl's text>"        connection, TLS, time-out (kDeadlineExceeded),
  //                                        redirect failures; "GET <url>: context canceled"
  //                                        (kCanceled) when ctx ends the request
  //   "read <url>: <cause>"                a 2xx body that could not be read in full
  //   "GET <url>: status=%d body=%q"       a status outside 200-299, with up to 64 KiB of body
  //   "GET <url>: response too large (>10485760 bytes)"
  //   "decode <url>: <cause>"              the first JSON value; "decode <url>: trailing
  //                                        data: <cause>" for anything but white space after it
  // Redirects are followed up to 10 times; the token and user information go only
  // to the origin of url, and a redirect from https to http is refused.
  [[nodiscard]] base::Status getJSON(const base::Context& ctx, const std::string& url, std::vector<CertSummary>* out);
  [[nodiscard]] base::Status getJSON(const base::Context& ctx, const std::string& url, CertDetail* out);

 private:
  friend base::Result<std::unique_ptr<Client>> New(const std::string&, std::chrono::nanoseconds,
                                                   const std::vector<ClientOption>&);
  friend ClientOption WithAgentToken(std::string token);
  friend ClientOption WithParallel(int64_t n);
  struct Transport;
  struct Target;
  struct Request;
  struct Slot;
  struct Batch;

  Client(URL baseURL, std::chrono::nanoseconds timeout);
  URL joinURL(const std::vector<std::string>& parts) const;
  // One GET through its redirects; `fromBase` says url is the base URL with
  // another path, whose origin is known already.
  [[nodiscard]] base::Status fetch(const base::Context& ctx, const URL& url, bool fromBase, Target& target);
  // The request's display texts, header list and origin.
  [[nodiscard]] base::Result<Request> prepare(const URL& url, bool fromBase) const;
  // Sends one hop and classifies its failure; the response status otherwise.
  [[nodiscard]] base::Result<long> performHop(Request& r,
                                              std::optional<std::chrono::steady_clock::time_point> deadline);
  // The options of r's current hop on e.
  void setHop(CURL* e, const Request& r) const;
  // A finished hop's failure in its own words, or the response status; a
  // failure without an HTTP answer is noted against the hop's origin.
  [[nodiscard]] base::Result<long> classifyHop(Request& r, CURL* e, const detail::Exchange& ex, CURLcode result,
                                               const char* errbuf);
  // The failure of a hop cut short by a stop.
  [[nodiscard]] static base::Error canceledHop(const Request& r, CURL* e, const detail::Exchange& ex);
  // Moves r to the redirect's target when the answer is one to follow.
  [[nodiscard]] base::Result<bool> followRedirect(Request& r, CURL* e, long status, int redirects) const;
  // The final answer: its status, size and decoded body.
  [[nodiscard]] static base::Status finish(const Request& r, long status, detail::Exchange& ex, Target& target);
  // The failure of a request not sent because its origin failed earlier.
  [[nodiscard]] std::optional<base::Error> shortCut(const Request& r) const;
  // Runs a batch: each target filled and its status set, in order.
  void fetchAll(const base::Context& ctx, Batch& batch);
  void fetchSideBySide(const base::Context& ctx, Batch& batch);
  // A batch's transfer on slot s, started afresh or at its next hop; false when
  // the multi handle refused it (the item's status says why).
  [[nodiscard]] bool startHop(Slot& s, Batch& batch);
  // A transfer of s that ended with result: the item finished, or its next
  // hop started.
  void completeHop(Slot& s, Batch& batch, CURLcode result);

  const URL baseURL_;
  const std::chrono::nanoseconds timeout_;
  std::string token_;
  size_t parallel_ = 1;
  mutable std::mutex mu_;  // one exchange, or one batch, at a time
  std::unique_ptr<Transport> transport_;
};

}  // namespace quorvalin::api
