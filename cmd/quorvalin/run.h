// The entry point's run phase: signal-driven cancellation, start-up order, the
// once and loop modes, exit codes and the crash handler.
//
// Exit codes: 0 on success (and when the loop was stopped by SIGINT or SIGTERM),
// 1 when the configuration cannot be loaded, the agent cannot be built or the
// run failed, 2 for a command-line error. A C++ exception escaping the agent is
// a crash: it is logged as "panic", reported, followed by a short pause and
// thrown on; mainEntry then writes the crash report and ends with status 2.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/agent/agent.h"
#include "internal/base/log.h"

namespace quorvalin::config {
struct Config;
}

namespace quorvalin::cmd {

// How the entry point drives the agent.
class agentRunner {
 public:
  virtual ~agentRunner() = default;
  // One complete poll; the combined error of the poll, if any.
  [[nodiscard]] virtual base::Status PollOnce(const base::Context& ctx) = 0;
  // Polls until ctx is cancelled; returns the context's error then.
  [[nodiscard]] virtual base::Status Run(const base::Context& ctx) = 0;

  // What the service manager is told (see agent::Agent): signs of progress,
  // each poll's summary in loop mode, and the last poll's counts for once
  // mode. A runner that reports nothing may leave them as they are.
  virtual void setProgress(std::function<void()> /*fn*/, std::chrono::nanoseconds /*waitSlice*/) {}
  virtual void setPolled(std::function<void(const agent::PollSummary&)> /*fn*/) {}
  virtual std::optional<agent::PollSummary> lastPoll() const { return std::nullopt; }
  // Loop mode: how Run takes a new configuration between polls. A runner
  // that cannot reload may ignore it.
  virtual void setReloader(agent::Reloader /*r*/) {}
};

// The configuration is handed over: the agent keeps the only copy for the
// rest of the run.
using NewAgentFn = std::function<base::Result<std::unique_ptr<agentRunner>>(
    config::Config cfg, std::shared_ptr<base::Logger> logger, const std::string& statePath)>;

// Replaceable operations. The program never assigns them; tests swap one for a
// scope with base::Replace.
//
// Ends the process with the given status (default: std::exit).
extern std::function<void(int)> exitProcess;
// Builds the agent (default: agent::New).
extern NewAgentFn newAgent;
// Reports a crash and waits briefly for its delivery (default: reporting::CapturePanic).
extern std::function<void(std::exception_ptr)> reportPanic;
// Blocks the calling thread for the given time (default: std::this_thread::sleep_for).
extern std::function<void(std::chrono::nanoseconds)> sleepFor;

// Cancels a context at the first SIGINT or SIGTERM and absorbs further ones
// until released. SIGHUP never stops anything: each one calls `onHangup`
// (on the watcher thread), or is absorbed without it.
//
// The constructor blocks the three signals in the calling thread, which must happen
// before any other thread starts so that every later thread inherits the mask;
// one watcher thread then takes them with sigwait. Release (also run by the
// destructor) stops the watcher, drops any of the three signals still pending,
// puts back the dispositions found at construction (the default ones for a
// normally started process) and restores the calling thread's signal mask. Not
// copyable; construct and release on the same thread.
class SignalSubscription {
 public:
  explicit SignalSubscription(const base::Context& ctx, std::function<void()> onHangup = {});
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Creates the cancellation context, the reload request and the signal
// subscription (SIGHUP raises the request), runs runWithContext and releases
// the subscription on every way out (also while a crash passes through).
// Returns the exit code.
[[nodiscard]] int run(const std::vector<std::string>& args);

// Parses the options, loads the configuration and runs the agent once or in a
// loop with ctx. Messages from before the logger exists go to standard error;
// everything later goes through the process logger. In loop mode a raised
// `reload` (when given) loads the configuration file again between polls;
// once mode never looks at it. Returns 0, 1 or 2, or lets a crash of the
// agent pass on after the crash handler has run.
[[nodiscard]] int runWithContext(const base::Context& ctx, const std::vector<std::string>& args,
                                 agent::ReloadRequest* reload = nullptr);

// The whole of main: run with the arguments after the program name, then hand
// the code to exitProcess (and return it should exitProcess return). A crash
// ends here: the report "panic: <text>" goes to standard error and the process
// ends with status 2 without exitProcess.
int mainEntry(int argc, char** argv);

}  // namespace quorvalin::cmd
