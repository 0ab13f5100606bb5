// The process-wide hub of the error-reporting client: the scope (named contexts
// and the propagation context) and the client bound to it.
//
// Everything here is safe to call from any thread. Without a bound client every
// capture does nothing.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace quorvalin::sentry {

struct ClientOptions {
  std::string Dsn{};
  std::string ServerName{};
  bool Debug = false;             // debug output on standard error
  bool AttachStacktrace = true;   // message events carry the stack of the capturing call
  double SampleRate = 1.0;        // share of error and message events sent, in [0, 1]
  double TracesSampleRate = 1.0;
  bool SendDefaultPII = true;     // user.ip_address "{{auto}}"
  std::string Release{};
  std::string Environment{};
  bool EnableLogs = true;         // log entries are sent; off drops them
  bool SyncTransport = true;      // true: synchronous HTTP transport; false: asynchronous (queue of 30, one sender)
};

// A random trace id (32 hex digits) and span id (16 hex digits), made once per
// process; logs carry the trace id and events carry both as the "trace" context.
struct PropagationContext {
  std::string TraceID;
  std::string SpanID;
};
const PropagationContext& processPropagationContext();

// Named contexts ("os", ...) that every event carries.
class Scope {
 public:
  Scope();
  // Replaces the context of that name.
  void SetContext(const std::string& name, std::map<std::string, std::string> values);
  const std::map<std::string, std::map<std::string, std::string>>& contexts() const { return contexts_; }
  const PropagationContext& propagation() const { return propagation_; }

 private:
  std::map<std::string, std::map<std::string, std::string>> contexts_;
  PropagationContext propagation_;
};

class Client;

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // True while a client is bound.
  bool HasClient() const;
  // The bound client, or nullptr.
  std::shared_ptr<Client> GetClient() const;
  // Binds a client (nullptr unbinds). An earlier client is closed.
  void BindClient(std::shared_ptr<Client> client);

  // Sets a named context on the scope; later events carry it.
  void SetContext(const std::string& name, std::map<std::string, std::string> values);
  // A copy of the scope.
  Scope GetScope() const;

  // An exception event for err (level error, mechanism handled) with the stack
  // of this call. Does nothing without a client.
  void CaptureError(const base::Error& err);
  // A crash report for value (level fatal, mechanism not handled) with the stack
  // of this call. Does nothing without a client.
  void CaptureCrash(const std::string& value);
  // Sends a prepared event (message, level, exception, extra, ...); the client
  // fills in ids, timestamps, contexts and the options' fields. Returns the
  // event id, or "" when there is no client or the event was sampled out or
  // dropped.
  std::string CaptureEvent(nlohmann::json event);
  // Queues one log entry (body, level, attributes, ...); the client adds the
  // trace id and its own attributes. Does nothing without a client.
  void CaptureLog(nlohmann::json entry);

  // Waits until everything captured before the call has been sent or dropped,
  // or the time-out passes, whatever the service does. True when all went.
  // Without a client there is nothing to wait for: true.
  bool Flush(std::chrono::milliseconds timeout);
  // Closes the bound client (its background work stops, what is still queued is
  // dropped) and unbinds it; later captures do nothing.
  void Close();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  Scope scope_;
};

// The process-wide current hub.
Hub& CurrentHub();

// Builds a client from options and binds it to CurrentHub(), replacing (and
// closing) an earlier one. An empty DSN binds no client. Errors: a malformed DSN
// ("sentry: invalid DSN: ..."), a sample rate outside [0, 1].
[[nodiscard]] base::Status Init(const ClientOptions& options);

}  // namespace quorvalin::sentry
