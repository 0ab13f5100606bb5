/*
 * Completes events and log entries with client data, drops those that the limits or options rule
 * out, and passes the rest to a transport as envelopes. Events go out from the calling thread; log
 * entries queue in logs_ and a batcher thread sends them. The mutex mu_ guards the queue, the
 * closed flag and the two flush counters, and is released before a send so that callers can go on
 * logging. Flush raises one counter and waits for the batcher to bring the other up to it. Close
 * ends the batcher and the transport.
 */
#include "internal/sentry/client.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/sentry/envelope.h"
#include "internal/sentry/util.h"

namespace quorvalin::sentry {

namespace {

nlohmann::json typedAttribute(const std::string& value) { return {{"value", value}, {"type", "string"}}; }

// A uniform draw in [0, 1).
double draw() {
  // The top 53 bits, as many as a double holds exactly.
  return static_cast<double>(base::Random64() >> 11) * 0x1.0p-53;
}

struct LogLevel {
  const char* name;
  int severity;
};

// Takes both the event spelling "warning" and the log spelling "warn". An unknown name ends up as
// trace.
LogLevel logLevel(const std::string& eventLevelName) {
  if (eventLevelName == "fatal") return {"fatal", 21};
  if (eventLevelName == "error") return {"error", 17};
  if (eventLevelName == "warning" || eventLevelName == "warn") return {"warn", 13};
  if (eventLevelName == "info") return {"info", 9};
  if (eventLevelName == "debug") return {"debug", 5};
  return {"trace", 1};
}

}  // namespace

// Each threshold starts a range: 2 gives "info", 10 gives "error", and a negative level gives
// "debug", as there is no lower name here.
std::string eventLevel(int level) {
  if (level >= 12) return "fatal";
  if (level >= 8) return "error";
  if (level >= 4) return "warning";
  if (level >= 0) return "info";
  return "debug";
}

nlohmann::json exceptionValue(std::string_view type, const std::string& value, bool handled,
                              const std::vector<Frame>& frames) {
  nlohmann::json v = {{"type", type}, {"value", value}, {"mechanism", {{"type", "generic"}, {"handled", handled}}}};
  // Without frames the key is left out instead of sent empty.
  if (!frames.empty()) v["stacktrace"] = stacktraceJSON(frames);
  return v;
}

// Checks the options before constructing, because the constructor already starts a thread.
base::Result<std::shared_ptr<Client>> Client::New(const ClientOptions& options) {
  base::Result<Dsn> dsn = ParseDsn(options.Dsn);
  if (!dsn) return base::fail(dsn.error());
  for (auto [name, rate] : {std::pair{"sample rate", options.SampleRate},
                            std::pair{"traces sample rate", options.TracesSampleRate}}) {
    // Written as a negated range so that NaN fails too: comparisons with NaN are false, and a test
    // for below 0 or above 1 would let it pass.
    if (!(rate >= 0.0 && rate <= 1.0)) {
      return base::fail(fmt::format("sentry: invalid {}: {} (must be between 0 and 1)", name, base::formatFloat(rate)));
    }
  }
  return std::shared_ptr<Client>(new Client(options, std::move(*dsn)));
}

Client::Client(ClientOptions options, Dsn dsn)
    : options_(std::move(options)), dsn_(std::move(dsn)), publicDsn_(dsn_.PublicString()) {
  transport_ = options_.SyncTransport ? newSyncTransport(dsn_, options_.Debug) : newAsyncTransport(dsn_, options_.Debug);
  // Started after transport_ is set, since the batcher sends through it.
  batcher_ = std::thread([this] { runBatcher(); });
  debug(fmt::format("client ready: endpoint {}, {} transport", dsn_.EnvelopeURL(),
                    options_.SyncTransport ? "synchronous" : "asynchronous"));
}

// Close joins the batcher; destroying a std::thread that is still joinable ends the program.
Client::~Client() { Close(); }

void Client::debug(std::string_view message) const {
  if (options_.Debug) debugPrint(message);
}

// Returns the event id, or an empty string if the event was dropped. An id means the event was
// handed to the transport, not that it arrived.
std::string Client::CaptureEvent(nlohmann::json event, const Scope& scope) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return "";
  }
  if (!event.is_object()) return "";
  // With a rate of 0.25 a draw of 0.3 drops the event. A rate of 0 drops each one, as a draw is at
  // least 0.
  if (options_.SampleRate < 1.0 && draw() >= options_.SampleRate) {
    debug("event dropped by the sample rate");
    return "";
  }
  if (transport_->IsLimited(kCategoryError)) {
    debug("event dropped: rate limited");
    return "";
  }
  // Members the caller got wrong are replaced rather than sent for the
  // service to reject.
  if (!event["event_id"].is_string()) event["event_id"] = newEventID();
  if (!event["timestamp"].is_number() && !event["timestamp"].is_string()) {
    event["timestamp"] = unixSeconds(std::chrono::system_clock::now());
  }
  event["platform"] = "native";
  // Indexing adds a missing member as null, so one type test covers both absent and wrong values.
  if (!event["level"].is_string()) event["level"] = "error";
  // Here the caller's value stays whatever its type; the option only fills a gap.
  if (!options_.ServerName.empty() && !event.contains("server_name")) event["server_name"] = options_.ServerName;
  if (!options_.Release.empty() && !event.contains("release")) event["release"] = options_.Release;
  if (!options_.Environment.empty() && !event.contains("environment")) event["environment"] = options_.Environment;

  nlohmann::json& contexts = event["contexts"];
  if (!contexts.is_object()) contexts = nlohmann::json::object();
  for (const auto& [name, values] : scope.contexts()) {
    // The event's own context wins over the scope's of the same name.
    if (!contexts.contains(name)) contexts[name] = values;
  }
  // Runs after the scope's contexts are copied, so a trace from there is kept.
  if (!contexts.contains("trace")) {
    contexts["trace"] = {{"trace_id", scope.propagation().TraceID}, {"span_id", scope.propagation().SpanID}};
  }
  if (options_.SendDefaultPII) {
    if (!event["user"].is_object()) event["user"] = nlohmann::json::object();
    // Sentry replaces this marker with the address the request came from. It overwrites an address
    // set by the caller.
    event["user"]["ip_address"] = "{{auto}}";
  }
  event["sdk"] = {{"name", kSDKName}, {"version", kSDKVersion}};

  std::string id = event["event_id"].get<std::string>();
  debug(fmt::format("capturing event {} (level {})", id, jsonText(event["level"])));
  transport_->Send(eventEnvelope(event, publicDsn_));
  return id;
}

void Client::CaptureLog(nlohmann::json entry, const Scope& scope) {
  if (!options_.EnableLogs || !entry.is_object()) return;
  if (transport_->IsLimited(kCategoryLogItem)) {
    debug("log entry dropped: rate limited");
    return;
  }
  if (!entry["timestamp"].is_number()) entry["timestamp"] = unixSeconds(std::chrono::system_clock::now());
  entry["trace_id"] = scope.propagation().TraceID;
  // A missing level counts as info, while an unknown name becomes trace. "warning" turns into
  // "warn" with 13.
  LogLevel level = logLevel(entry["level"].is_string() ? entry["level"].get<std::string>() : "info");
  entry["level"] = level.name;
  entry["severity_number"] = level.severity;
  if (!entry["body"].is_string()) entry["body"] = entry["body"].is_null() ? "" : jsonText(entry["body"]);
  // Refers into entry, so it must not be used once entry is moved into the queue.
  nlohmann::json& attrs = entry["attributes"];
  if (!attrs.is_object()) attrs = nlohmann::json::object();
  // Unlike for events, the client's values replace those the caller set under the same keys.
  if (!options_.Release.empty()) attrs["sentry.release"] = typedAttribute(options_.Release);
  if (!options_.Environment.empty()) attrs["sentry.environment"] = typedAttribute(options_.Environment);
  attrs["sentry.sdk.name"] = typedAttribute(std::string(kSDKName));
  attrs["sentry.sdk.version"] = typedAttribute(std::string(kSDKVersion));
  if (!options_.ServerName.empty()) attrs["server.address"] = typedAttribute(options_.ServerName);

  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock as the push, so nothing enters the queue after Close has emptied
    // it.
    if (closed_) return;
    if (logs_.size() >= kMaxQueuedLogs) {
      debug("log entry dropped: too many waiting");
      return;
    }
    // The first entry starts the delay window and must wake the batcher, which waits without a
    // time limit while the queue is empty. Later entries wake it only once a batch is full.
    if (logs_.empty()) {
      firstLogAt_ = std::chrono::steady_clock::now();
      wake = true;
    }
    logs_.push_back(std::move(entry));
    wake = wake || logs_.size() >= kLogBatchSize;
  }
  // Flush callers wait on the same condition variable, so waking just one thread could miss the
  // batcher.
  if (wake) cv_.notify_all();
}

// 250 entries go out as 0 to 99, 100 to 199 and 200 to 249; an empty list sends nothing. Call it
// without mu_ held.
void Client::sendLogs(std::vector<nlohmann::json> entries) {
  for (size_t start = 0; start < entries.size(); start += kLogBatchSize) {
    size_t end = std::min(entries.size(), start + kLogBatchSize);
    std::vector<nlohmann::json> batch(std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(start)),
                                      std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(end)));
    transport_->Send(logEnvelope(batch, publicDsn_));
  }
}

void Client::runBatcher() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    // Unequal counters mean a Flush is waiting. It is answered even with an empty queue.
    bool flush = flushRequested_ != flushDone_;
    bool full = logs_.size() >= kLogBatchSize;
    bool due = !logs_.empty() && std::chrono::steady_clock::now() >= firstLogAt_ + kLogBatchDelay;
    if (!flush && !full && !due) {
      if (logs_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, firstLogAt_ + kLogBatchDelay);
      }
      continue;
    }
    // Read under the same lock that takes the batch. If a Flush raises the counter from 3 to 4
    // during the send, flushDone_ becomes 3 and the next round serves 4, whose entries may not be
    // in this batch.
    uint64_t request = flushRequested_;
    std::vector<nlohmann::json> batch;
    if (flush || logs_.size() <= kLogBatchSize) {
      batch.swap(logs_);
    } else {
      // With 130 waiting, 100 are moved out and 30 stay.
      batch.assign(std::make_move_iterator(logs_.begin()),
                   std::make_move_iterator(logs_.begin() + static_cast<ptrdiff_t>(kLogBatchSize)));
      logs_.erase(logs_.begin(), logs_.begin() + static_cast<ptrdiff_t>(kLogBatchSize));
      // What stays behind starts a new window.
      firstLogAt_ = std::chrono::steady_clock::now();
    }
    lock.unlock();
    sendLogs(std::move(batch));
    lock.lock();
    if (flush) flushDone_ = request;
    cv_.notify_all();
  }
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return false;
    uint64_t request = ++flushRequested_;
    cv_.notify_all();
    // The batcher hands the waiting entries over; with the synchronous
    // transport it also sends them, which may take as long as the service does.
    if (!cv_.wait_until(lock, deadline, [&] { return flushDone_ >= request || closed_; })) return false;
    if (closed_) return false;
  }
  // Both waits share one deadline: with a timeout of 2000 ms and 1500 ms spent on the batcher, the
  // transport gets 500 ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return transport_->Flush(std::max(left, std::chrono::milliseconds(0)));
}

void Client::Close() {
  // A second caller waits here until the first has finished, then returns because closed_ is set.
  std::lock_guard<std::mutex> closeLock(closeMu_);
  std::vector<nlohmann::json> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    pending.swap(logs_);
  }
  // Wakes the batcher, which leaves its loop, and Flush callers, which return false.
  cv_.notify_all();
  // With the synchronous transport this sends them before Close returns; the
  // asynchronous one drops them with the rest of its queue (Flush first to
  // deliver them).
  sendLogs(std::move(pending));
  // Closing the transport also cuts short a batch the batcher is sending now, so
  // the join below does not wait for the service.
  transport_->Close();
  if (batcher_.joinable() && batcher_.get_id() != std::this_thread::get_id()) batcher_.join();
}

}  // namespace quorvalin::sentry
