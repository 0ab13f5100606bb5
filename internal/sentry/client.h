// The client: options, event completion and sampling, log batching, and the
// transport that carries both to the service. Safe across threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/sentry/dsn.h"
#include "internal/sentry/hub.h"
#include "internal/sentry/stack.h"
#include "internal/sentry/transport.h"

namespace quorvalin::sentry {

// Log entries per envelope, the wait before a partial batch goes out, and the
// most entries held back.
inline constexpr size_t kLogBatchSize = 100;
inline constexpr std::chrono::seconds kLogBatchDelay{5};
inline constexpr size_t kMaxQueuedLogs = 1000;

// "fatal", "error", "warning", "info" or "debug" for a record level.
std::string eventLevel(int level);

// One member of exception.values: type, value, mechanism {type "generic",
// handled} and the stack trace.
nlohmann::json exceptionValue(std::string_view type, const std::string& value, bool handled,
                              const std::vector<Frame>& frames);

class Client {
 public:
  // Validates the options (DSN, sample rate) and starts the transport and the
  // log batcher.
  [[nodiscard]] static base::Result<std::shared_ptr<Client>> New(const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }
  const Dsn& dsn() const { return dsn_; }

  // Completes the event (event_id, timestamp, platform, level, server_name,
  // release, environment, contexts, user, sdk; members already present stay),
  // draws against the sample rate and sends it. Returns the event id, or "" when
  // it was sampled out, rate-limited or the client is closed.
  std::string CaptureEvent(nlohmann::json event, const Scope& scope);
  // Completes a log entry (timestamp, trace_id, level, severity_number, the
  // client's attributes) and queues it for the next batch. Dropped when logs are
  // off, the log category is rate-limited, 1000 entries wait, or after Close.
  void CaptureLog(nlohmann::json entry, const Scope& scope);

  // Hands waiting log entries to the transport, then waits for the transport;
  // returns by the time-out. True when everything went.
  bool Flush(std::chrono::milliseconds timeout);
  // Hands waiting log entries to the transport (the synchronous one sends them
  // now), then stops the batcher and the transport; what the transport still
  // holds is dropped. Later captures do nothing. Idempotent.
  void Close();

 private:
  Client(ClientOptions options, Dsn dsn);
  void runBatcher();
  void sendLogs(std::vector<nlohmann::json> entries);
  void debug(std::string_view message) const;

  const ClientOptions options_;
  const Dsn dsn_;
  const std::string publicDsn_;
  std::unique_ptr<Transport> transport_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> logs_;
  std::chrono::steady_clock::time_point firstLogAt_;
  uint64_t flushRequested_ = 0;  // flush requests made
  uint64_t flushDone_ = 0;       // of those, handled by the batcher
  bool closed_ = false;
  std::mutex closeMu_;
  std::thread batcher_;
};

}  // namespace quorvalin::sentry
