// A real error-reporting receiver for tests: an HTTP server on 127.0.0.1 that
// takes envelopes at POST /api/<project>/envelope/, parses them (plain or
// gzip) and keeps what arrived. A test can make it answer with a status and
// headers of its choice (429 with Retry-After, X-Sentry-Rate-Limits, ...) or
// hold requests until released. Safe across threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace httplib {
class Server;
}

namespace quorvalin::sentryrecv {

struct ReceivedItem {
  nlohmann::json Header;
  std::string Payload;
  nlohmann::json Json;  // the payload parsed, or null when it is not JSON
};

struct ReceivedEnvelope {
  std::string Project;                         // from the request path
  std::multimap<std::string, std::string> Headers;  // request headers, names in lower case
  bool Gzipped = false;                        // the body came with Content-Encoding: gzip
  std::string Body;                            // the envelope text, decompressed
  nlohmann::json Header;
  std::vector<ReceivedItem> Items;

  // The first request header of that name (lower case), or "".
  std::string header(const std::string& name) const;
};

// An answer the receiver gives instead of 200.
struct Reply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
};

class SentryReceiver {
 public:
  // Starts listening on 127.0.0.1 on a free port.
  [[nodiscard]] static base::Result<std::unique_ptr<SentryReceiver>> Start();
  // Releases held requests and stops the server.
  ~SentryReceiver();
  SentryReceiver(const SentryReceiver&) = delete;
  SentryReceiver& operator=(const SentryReceiver&) = delete;

  int Port() const { return port_; }
  // http://<key>@127.0.0.1:<port>/<project>
  std::string Dsn(std::string_view key = "public", std::string_view project = "42") const;

  // Answers every later envelope with this reply (until changed).
  void SetReply(Reply reply);
  // Answers the next envelope with this reply, ahead of the standing one; several
  // calls queue up.
  void ReplyOnce(Reply reply);
  // Holds every later request without answering until Release (or destruction).
  void Hang();
  void Release();
  // Waits until n requests are being held.
  bool WaitForHeld(size_t n, std::chrono::milliseconds timeout) const;

  // What arrived, in order of arrival (held requests count once they arrive).
  std::vector<ReceivedEnvelope> Envelopes() const;
  // The payloads of all event items.
  std::vector<nlohmann::json> Events() const;
  // Every log entry of all log items.
  std::vector<nlohmann::json> Logs() const;
  // Requests that could not be taken as envelopes (wrong path, bad framing,
  // missing auth), described.
  std::vector<std::string> Problems() const;

  bool WaitForEnvelopes(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForLogs(size_t n, std::chrono::milliseconds timeout) const;

  // Splits an envelope into its header and items; an error describes bad framing.
  [[nodiscard]] static base::Status parseEnvelope(std::string_view body, ReceivedEnvelope& out);

 private:
  SentryReceiver();
  template <typename Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred) const;
  size_t eventCountLocked() const;
  size_t logCountLocked() const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedEnvelope> envelopes_;
  std::vector<std::string> problems_;
  Reply reply_;
  std::deque<Reply> once_;
  bool hang_ = false;
  bool stopping_ = false;
  size_t held_ = 0;
};

}  // namespace quorvalin::sentryrecv
