// The libcurl plumbing the certificate client and the error-reporting transport
// share: the one-time global set-up, owning handles, header lists and one
// transfer that another thread can cut short and that a deadline bounds.
//
// A Transfer is used by one thread at a time; only Cancel may be called from
// another one.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::http {

// Runs curl_global_init once per process; every user calls it before its first
// handle.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// A header list of the given "Name: value" lines in order; empty lines are
// skipped. Fails with "out of memory" when libcurl cannot allocate.
[[nodiscard]] base::Result<Slist> HeaderList(const std::vector<std::string>& lines);

// How a Perform ended.
struct Outcome {
  bool started = false;        // the transfer was taken on by the multi handle
  bool finished = false;       // false: cut short by Cancel, or the multi interface failed
  CURLcode result = CURLE_OK;  // libcurl's result when finished
  CURLMcode multiError = CURLM_OK;
};

// One easy handle inside its own multi handle: connections and TLS sessions
// stay open between transfers, and a transfer waiting on the network can be
// woken at once from another thread.
class Transfer {
 public:
  // Sets the options that hold for every request of the handle.
  using Setup = std::function<void(CURL*)>;

  // Fails when libcurl cannot create the handles. setup runs now and again
  // at every Renew.
  [[nodiscard]] static base::Result<std::unique_ptr<Transfer>> Create(Setup setup = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The easy handle, for the caller's options.
  CURL* easy() const { return easy_.get(); }
  // Starts a request afresh: every option goes back to its default and the
  // Setup's options are set again; the kept connections, TLS sessions and
  // resolved names stay. Returns the easy handle for the request's own
  // options.
  //
  // A handle that is only reused keeps libcurl's count of requests resent
  // because a kept connection turned out closed, and that count is never
  // cleared by a success: after five such resends in the life of the handle,
  // the next closed connection fails the request ("Connection died, tried 5
  // times before giving up"). Over TLS a server's close of an idle connection
  // is only found by sending on it, so a long-lived client meets one at every
  // request after the server's keep-alive time. A renewed handle counts from
  // zero, so a request still gets its resend on a fresh connection, and one
  // whose fresh connections fail too still fails.
  CURL* Renew();
  // libcurl's message of the last failure ("" when there is none).
  const char* errorText() const { return errbuf_; }

  // Runs the transfer set up on easy(). With a deadline, the whole exchange
  // must end by then (libcurl's CURLOPT_TIMEOUT_MS, at least 1 ms); without one
  // it is not bounded here. A transfer cut short drops its connection; a
  // finished one leaves it open for the next.
  [[nodiscard]] Outcome Perform(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Called every 250 ms or so while a Perform with a deadline waits on the
  // network (a step bounded by its deadline may keep a watchdog fed; one
  // without is left to starve it). Empty: nothing is called.
  void setWaiting(std::function<void()> fn) { waiting_ = std::move(fn); }
  // What setWaiting set, for transfers of the same caller run elsewhere.
  [[nodiscard]] const std::function<void()>& waiting() const { return waiting_; }
  // Makes the Perform in progress, or the next one, return unfinished. Safe
  // from any thread; Rearm undoes it.
  void Cancel();
  void Rearm() { canceled_.store(false); }

 private:
  Transfer(Easy easy, Multi multi, Setup setup);
  void applySetup();

  Easy easy_;
  Multi multi_;
  Setup setup_;
  std::function<void()> waiting_;
  std::atomic<bool> canceled_{false};
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// libcurl's text for a failed transfer: the error buffer when it says
// something, else the code's text, without trailing line ends or spaces.
[[nodiscard]] std::string FailureText(CURLcode code, const char* errbuf);

}  // namespace quorvalin::http
