/*
 * Posts envelopes to the service with curl, either on the calling thread or from a queue served by
 * one worker thread. Both transports drop an envelope whose category is limited and hand the
 * others to a shared sender, which compresses, posts and feeds the answer's headers back into the
 * rate limits. Failed envelopes are dropped, not retried. Closing is final: it turns new envelopes
 * away and cancels the exchange in progress, so that a slow service does not hold up shutdown.
 */
#include "internal/sentry/transport.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/http/http.h"
#include "internal/sentry/util.h"

namespace quorvalin::sentry {

// Clock for checking and setting rate limits. The send timeout in deliver reads the real steady
// clock, so replacing this one leaves it unchanged.
std::function<SteadyTime()> steadyNow = [] { return std::chrono::steady_clock::now(); };

namespace {

// Bodies below this size go out plain; gzip buys nothing on them.
constexpr size_t kGzipThreshold = 1024;

// Reporting the full size tells curl the data was consumed; a smaller count would fail the
// transfer. Without a callback curl would write the body to stdout.
size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Returns a copy, because curl owns the value and may reuse it on later calls. A missing header
// gives an empty string, which RateLimits::Update takes as absent.
std::string responseHeader(CURL* easy, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) return "";
  return h->value;
}

// The HTTP side shared by both transports: one POST per envelope, the service's
// rate limits, and a way to cut exchanges short from another thread.
class HTTPSender {
 public:
  HTTPSender(const Dsn& dsn, bool debug)
      : url_(dsn.EnvelopeURL()), auth_("X-Sentry-Auth: " + dsn.AuthHeader()), debug_(debug) {
    http::GlobalInit();
  }

  bool isLimited(std::string_view category) const { return limits_.IsLimited(category, steadyNow()); }

  void debug(std::string_view message) const {
    if (debug_) debugPrint(message);
  }

  // Sends one envelope and takes in the limits of the answer. True for a 2xx.
  bool deliver(const Envelope& env) {
    std::string body = env.Serialize(std::chrono::system_clock::now());
    bool gzipped = false;
    if (body.size() >= kGzipThreshold) {
      // When compression fails or does not make the body smaller, the plain body is sent and
      // gzipped stays false, so the header matches the data.
      if (auto packed = gzipCompress(body); packed && packed->size() < body.size()) {
        body = std::move(*packed);
        gzipped = true;
      }
    }

    auto transfer = http::Transfer::Create();
    if (!transfer) {
      debug("cannot create an HTTP handle; envelope dropped");
      return false;
    }
    auto headers = http::HeaderList({auth_, "Content-Type: application/x-sentry-envelope",
                                     gzipped ? "Content-Encoding: gzip" : "",
                                     // No "Expect: 100-continue" round trip for larger bodies.
                                     "Expect:"});
    if (!headers) {
      debug("cannot build the request headers; envelope dropped");
      return false;
    }
    std::string userAgent = fmt::format("{}/{}", kSDKName, kSDKVersion);

    http::Transfer& tr = **transfer;
    CURL* h = tr.easy();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so body must stay alive and unchanged until Perform
    // returns. The size is given explicitly because gzip data can contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);

    {
      // Checking the flag and registering under one lock leaves no gap for abort: either it finds
      // this transfer in active_ and cancels it, or the flag is seen here and nothing is sent.
      std::lock_guard<std::mutex> lock(mu_);
      if (aborted_) return false;
      active_.insert(&tr);
    }
    const http::Outcome out = tr.Perform(std::chrono::steady_clock::now() + kSendTimeout);
    {
      // Unregister before tr is destroyed at the end of the function, or abort could cancel a dead
      // transfer.
      std::lock_guard<std::mutex> lock(mu_);
      active_.erase(&tr);
    }
    if (!out.finished) {
      debug("sending cut short by close; envelope dropped");
      return false;
    }
    if (out.result != CURLE_OK) {
      debug(fmt::format("sending failed: {}; envelope dropped", http::FailureText(out.result, tr.errorText())));
      return false;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Done before the status is judged, since a 2xx answer can announce limits too.
    limits_.Update(status, responseHeader(h, "Retry-After"), responseHeader(h, "X-Sentry-Rate-Limits"), steadyNow(),
                   std::chrono::system_clock::now());
    if (status >= 200 && status < 300) {
      debug(fmt::format("sent {} envelope ({} bytes{})", env.Category, body.size(), gzipped ? ", gzip" : ""));
      return true;
    }
    debug(fmt::format("service answered {}; {} envelope dropped", status, env.Category));
    return false;
  }

  // Cuts exchanges in flight short; later deliveries fail at once.
  void abort() {
    // Held during the Cancel calls so that deliver cannot unregister and destroy a transfer
    // meanwhile. The flag is never reset.
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    for (http::Transfer* t : active_) t->Cancel();
  }

 private:
  const std::string url_;
  const std::string auth_;
  const bool debug_;
  RateLimits limits_;
  std::mutex mu_;
  std::atomic<bool> aborted_{false};
  // Borrowed pointers, guarded by mu_; deliver owns the transfers.
  std::set<http::Transfer*> active_;
};

// Send returns once the exchange is over. Several threads may send at once, so inFlight_ counts
// them for Flush.
class SyncTransport final : public Transport {
 public:
  SyncTransport(const Dsn& dsn, bool debug) : sender_(dsn, debug) {}
  ~SyncTransport() override { Close(); }

  void Send(Envelope env) override {
    if (closed_.load()) return;
    if (sender_.isLimited(env.Category)) {
      sender_.debug(fmt::format("{} envelope dropped: rate limited", env.Category));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++inFlight_;
    }
    sender_.deliver(env);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --inFlight_;
    }
    cv_.notify_all();
  }

  bool Flush(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inFlight_ == 0; });
  }

  void Close() override {
    // Set before the abort, so that new Send calls already turn back while running ones are being
    // cut short.
    closed_ = true;
    sender_.abort();
  }

  bool IsLimited(std::string_view category) const override { return sender_.isLimited(category); }

 private:
  HTTPSender sender_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;
};

class AsyncTransport final : public Transport {
 public:
  AsyncTransport(const Dsn& dsn, bool debug, size_t queueSize) : sender_(dsn, debug), capacity_(queueSize) {
    // Started in the constructor body, when the members that run uses are already initialised.
    worker_ = std::thread([this] { run(); });
  }
  ~AsyncTransport() override { Close(); }

  void Send(Envelope env) override {
    if (sender_.isLimited(env.Category)) {
      sender_.debug(fmt::format("{} envelope dropped: rate limited", env.Category));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Tested under mu_, so nothing can enter the queue after Close has cleared it.
      if (closed_) return;
      // Counts waiting envelopes only; the one being sent has already left the queue.
      if (queue_.size() >= capacity_) {
        sender_.debug(fmt::format("{} envelope dropped: send queue full", env.Category));
        return;
      }
      queue_.push_back(std::move(env));
      ++queued_;
    }
    cv_.notify_all();
  }

  bool Flush(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Fixes the goal at the call: with queued_ at 5 and done_ at 3 it waits for two more and
    // ignores later arrivals. Envelopes discarded by Close never reach done_, so the result is
    // then false.
    uint64_t target = queued_;
    cv_.wait_for(lock, timeout, [&] { return done_ >= target || closed_; });
    return done_ >= target;
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        closed_ = true;
        if (!queue_.empty()) sender_.debug(fmt::format("closing: {} queued envelope(s) dropped", queue_.size()));
        queue_.clear();
      }
    }
    cv_.notify_all();
    // Must come before the join, which would otherwise wait for a running exchange to end by
    // itself. mu_ is free by now because the worker needs it to finish.
    sender_.abort();
    // Lets concurrent Close calls join just once; the later one finds the thread no longer
    // joinable. The id test keeps the worker from joining itself.
    std::lock_guard<std::mutex> lock(joinMu_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

  bool IsLimited(std::string_view category) const override { return sender_.isLimited(category); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      Envelope env = std::move(queue_.front());
      queue_.pop_front();
      // Released while sending, so Send, Flush and Close are not blocked by the network.
      lock.unlock();
      // A limit may have arrived while this envelope waited.
      if (sender_.isLimited(env.Category)) {
        sender_.debug(fmt::format("{} envelope dropped: rate limited", env.Category));
      } else {
        sender_.deliver(env);
      }
      lock.lock();
      // Counts limited and failed envelopes too, so a successful Flush means handled, not
      // delivered.
      ++done_;
      cv_.notify_all();
    }
  }

  HTTPSender sender_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Envelope> queue_;
  uint64_t queued_ = 0;  // envelopes accepted so far
  uint64_t done_ = 0;    // of those, sent or dropped by the sender
  bool closed_ = false;
  std::mutex joinMu_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Transport> newSyncTransport(const Dsn& dsn, bool debug) {
  return std::make_unique<SyncTransport>(dsn, debug);
}

std::unique_ptr<Transport> newAsyncTransport(const Dsn& dsn, bool debug, size_t queueSize) {
  return std::make_unique<AsyncTransport>(dsn, debug, queueSize);
}

}  // namespace quorvalin::sentry
