// Sets up the process's error-reporting client from the configuration and
// reports crashes through it.
//
// Init binds a client to the error-reporting current hub and tags its scope with
// the host's operating-system details. Everything else in the program reports
// through the current hub, which does nothing while no client is bound.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvalin::config {
struct Config;
}

namespace quorvalin::reporting {

// What the rest of the process needs to know of the error-reporting set-up.
struct Setup {
  // Flushes pending reports for up to 5 seconds, then closes the bound client;
  // does nothing when no client was bound.
  std::function<void()> shutdown = [] {};
  // A client is bound and sentry.logs asks for records to be forwarded: the
  // process logger adds the log bridge.
  bool forwardLogs = false;
};

// Sets up error reporting from cfg.Sentry. A DSN that is empty after trimming
// binds no client and gives a Setup that does nothing. A client initialisation
// error (such as a malformed DSN) is returned unchanged, with no client bound
// and no context set; the caller then goes on without reporting.
[[nodiscard]] base::Result<Setup> Init(const config::Config& cfg);

// Reports an error through the current hub (nothing while no client is
// bound): what the agent is handed to report its errors with.
void CaptureError(const base::Error& err);

// Reports a crash (the exception escaping the agent; its text is what() of a
// std::exception, else "unknown exception") through the current hub and waits
// up to 2 seconds for its delivery. Returns at once when no client is bound. It
// does not stop the crash; the caller re-raises it.
void CapturePanic(std::exception_ptr crash);

}  // namespace quorvalin::reporting
