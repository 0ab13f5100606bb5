#include "cmd/quorvalin/run.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <thread>
#include <typeinfo>
#include <utility>

#include "cmd/quorvalin/flags.h"
#include "internal/agent/agent.h"
#include "internal/agent/secret.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/logging/logging.h"
#include "internal/notify/notify.h"
#include "internal/reporting/reporting.h"
#include "internal/base/crash.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"

namespace quorvalin::cmd {
namespace {

// Drives the agent package's Agent through agentRunner.
class agentAdapter final : public agentRunner {
 public:
  agentAdapter(std::unique_ptr<agent::Agent> a, state::StateLock lock) : agent_(std::move(a)), lock_(std::move(lock)) {}
  [[nodiscard]] base::Status PollOnce(const base::Context& ctx) override { return agent_->PollOnce(ctx); }
  [[nodiscard]] base::Status Run(const base::Context& ctx) override { return agent_->Run(ctx); }
  void setProgress(std::function<void()> fn, std::chrono::nanoseconds waitSlice) override {
    agent_->setProgress(std::move(fn), waitSlice);
  }
  void setPolled(std::function<void(const agent::PollSummary&)> fn) override { agent_->setPolled(std::move(fn)); }
  std::optional<agent::PollSummary> lastPoll() const override { return agent_->lastPoll(); }
  void setReloader(agent::Reloader r) override { agent_->setReloader(std::move(r)); }

 private:
  std::unique_ptr<agent::Agent> agent_;
  state::StateLock lock_;  // held while the agent runs, released with the process
};

base::Result<std::unique_ptr<agentRunner>> newAgentDefault(config::Config cfg, std::shared_ptr<base::Logger> logger,
                                                           const std::string& statePath) {
  // One daemon per state file, decided before the agent exists: building it
  // sweeps the state folder's leftover temporary files, which could be
  // another daemon's files in flight.
  auto lock = state::LockStateFile(statePath);
  if (!lock) return base::fail(lock.error());
  auto a = agent::New(std::move(cfg), std::move(logger), statePath, reporting::CaptureError);
  if (!a) return base::fail(a.error());
  return std::make_unique<agentAdapter>(std::move(*a), std::move(*lock));
}

// Whether standard error is the journal (JOURNAL_STREAM names it), by the
// same rule as the logger's standard output.
bool stderrIsJournal() { return logging::StreamIsJournal(STDERR_FILENO, std::getenv("JOURNAL_STREAM")); }

// Writes all of text to standard error; there is nothing left to tell when
// that fails. Everything written there tells why the daemon stops (a bad
// command line or configuration, a crash), so in the journal each line is
// filed as an error rather than at the stream's default, info.
void writeStderr(std::string_view text) {
  if (stderrIsJournal()) {
    (void)base::writeAll(STDERR_FILENO, logging::PrefixLines(text, logging::priorityPrefix(base::kLevelError)));
    return;
  }
  (void)base::writeAll(STDERR_FILENO, text);
}

// Runs a function when the scope ends, also while an exception unwinds it.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

std::string demangledCurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type->name();
  std::free(name);
  return out;
}

// The service manager's side of the run (NOTIFY_SOCKET): readiness, a status
// line per poll, watchdog pings on progress and the start of the shutdown.
// Without NOTIFY_SOCKET it is inert and installs no hook on the agent.
class ServiceManager {
 public:
  ServiceManager(notify::Environment env, const base::Logger& log) : n_(std::move(env)), log_(log) {}

  bool enabled() const { return n_.enabled(); }

  // Loop mode: hooks on the agent, then READY=1 (start-up is complete once
  // the agent exists: configuration loaded, client built, leftovers swept).
  void startLoop(agentRunner& runner) {
    if (!enabled()) return;
    if (n_.watchdog().count() > 0) {
      // Half the interval, as the protocol asks, so one late ping is no abort.
      runner.setProgress([this] { send("WATCHDOG=1"); }, n_.watchdog() / 2);
    }
    runner.setPolled([this](const agent::PollSummary& s) {
      std::optional<std::chrono::system_clock::time_point> next;
      if (s.next) {
        next = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(*s.next - agent::clockOps.now());
      }
      sendStatus(s, next);
    });
    send("READY=1");
  }
  // Once mode: the status line of the poll just done.
  void finishOnce(const agentRunner& runner) {
    if (!enabled()) return;
    if (auto s = runner.lastPoll()) sendStatus(*s, std::nullopt);
  }
  void stopping() {
    if (enabled()) send("STOPPING=1");
  }
  // A reload: RELOADING=1 as it starts and READY=1 when it ended, whatever
  // the outcome. A failure stays in the status line until a reload works.
  void reloading() {
    if (enabled()) send(notify::ReloadingMessage());
  }
  void reloaded(const base::Status& outcome) {
    if (!enabled()) return;
    reloadFailure_ = outcome ? std::string() : outcome.error().text();
    send("READY=1\nSTATUS=" + statusText());
  }

 private:
  void sendStatus(const agent::PollSummary& s, std::optional<std::chrono::system_clock::time_point> next) {
    pollLine_ = notify::StatusLine({s.entries, s.updated, s.failed}, s.at, next);
    send("STATUS=" + statusText());
  }
  std::string statusText() const {
    return reloadFailure_.empty() ? pollLine_ : notify::ReloadFailedLine(reloadFailure_, pollLine_);
  }
  // A lost notification must not stop the daemon; the first failure is
  // logged, and the rest would only repeat it every few seconds.
  void send(const std::string& state) {
    if (auto st = n_.Send(state); !st && !warned_) {
      warned_ = true;
      log_.Warn("service manager notification failed", {{"err", st.error()}});
    }
  }

  notify::Notifier n_;
  const base::Logger& log_;
  bool warned_ = false;
  std::string pollLine_;       // the last poll's status line
  std::string reloadFailure_;  // why the last reload kept the configuration; empty when it did not fail
};

// Error reporting as the configuration asks. When its set-up fails, the
// daemon goes on without a client (said on standard error): the default Setup
// neither flushes nor forwards.
reporting::Setup startReporting(const config::Config& cfg) {
  auto init = reporting::Init(cfg);
  if (init) return std::move(*init);
  base::Logger fallback(logging::NewTextHandler(STDERR_FILENO, base::kLevelInfo, stderrIsJournal()));
  fallback.Error("failed to init sentry (continuing without sentry)", {{"err", init.error()}});
  return {};
}

// Once mode: one poll, exit status 1 when it did not complete.
int runOnce(const base::Context& ctx, agentRunner& runner, ServiceManager& manager, base::Logger& logger) {
  auto st = runner.PollOnce(ctx);
  manager.finishOnce(runner);
  if (st) return 0;
  // A poll a stop cut short said so ("poll cancelled"); it still did not
  // complete, hence the status.
  if (!(ctx.Done() && base::is(st.error(), base::Code::kCanceled))) {
    logger.Error("poll failed", {{"err", st.error()}});
  }
  return 1;
}

// Loop mode: polls until a stop (exit status 0) or an error (1), taking a
// raised `reload` between polls from the configuration file at `configPath`.
int runLoop(const base::Context& ctx, agentRunner& runner, ServiceManager& manager, base::Logger& logger,
            agent::ReloadRequest* reload, const std::string& configPath) {
  if (reload != nullptr) {
    runner.setReloader({.request = reload,
                        .load = [configPath] { return config::Load(configPath); },
                        .started = [&manager] { manager.reloading(); },
                        .finished = [&manager](const base::Status& outcome) { manager.reloaded(outcome); }});
  }
  manager.startLoop(runner);
  auto st = runner.Run(ctx);
  if (ctx.Done()) manager.stopping();
  if (st || base::is(st.error(), base::Code::kCanceled)) {
    logger.Info("agent stopped");
    return 0;
  }
  logger.Error("agent stopped with error", {{"err", st.error()}});
  return 1;
}

// Everything after the configuration is loaded: error reporting, the logger,
// the agent and the run itself. The agent takes `cfg` over; a second copy
// would stay in memory for the whole run.
int runPhase(const base::Context& ctx, config::Config cfg, const Options& opts, agent::ReloadRequest* reload) {
  reporting::Setup reportingSetup = startReporting(cfg);
  std::function<void()> shutdown = std::move(reportingSetup.shutdown);
  // Runs on every way out from here on, a crash included, after the crash
  // handler below. A failing shutdown must not replace the exit in progress.
  ScopeExit runShutdown([&shutdown] {
    try {
      shutdown();
    } catch (...) {
    }
  });

  std::shared_ptr<base::Logger> logger = logging::New({.forwardToReporting = reportingSetup.forwardLogs});
  base::SetDefaultLogger(logger);

  std::string statePath =
      !opts.state.empty() ? opts.state : state::DefaultPath(*cfg.Sentry.withDefaults().Environment);

  auto runner = newAgent(std::move(cfg), logger, statePath);
  if (!runner) {
    logger->Error("failed to initialize agent", {{"err", runner.error()}});
    return 1;
  }
  ServiceManager manager(notify::ReadEnvironment(), *logger);
  try {
    return opts.once ? runOnce(ctx, **runner, manager, *logger)
                     : runLoop(ctx, **runner, manager, *logger, reload, opts.config);
  } catch (...) {
    // The crash handler: record, report, give the report a moment, then let
    // the crash go on so the process ends abnormally.
    std::exception_ptr crash = std::current_exception();
    logger->Error("panic", {{"value", base::describeCrash(crash)}});
    reportPanic(crash);
    sleepFor(std::chrono::milliseconds(250));
    throw;
  }
}

}  // namespace

std::function<void(int)> exitProcess = [](int code) { std::exit(code); };
NewAgentFn newAgent = newAgentDefault;
std::function<void(std::exception_ptr)> reportPanic = [](std::exception_ptr crash) {
  reporting::CapturePanic(std::move(crash));
};
std::function<void(std::chrono::nanoseconds)> sleepFor = [](std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(d);
};

int runWithContext(const base::Context& ctx, const std::vector<std::string>& args, agent::ReloadRequest* reload) {
  auto opts = parseFlags(args);
  if (!opts) {
    writeStderr(opts.error().text() + "\n");
    return 2;
  }
  if (opts->config.empty()) {
    writeStderr("error: --config is required\n");
    return 2;
  }
  auto cfg = config::Load(opts->config);
  if (!cfg) {
    writeStderr("failed to load config: " + cfg.error().text() + "\n");
    return 1;
  }
  if (!agent::protectSecrets(**cfg)) {
    writeStderr("warning: libcrypto was in use before the keystore passwords could be protected; "
                "freed memory may hold copies of them\n");
  }
  return runPhase(ctx, std::move(**cfg), *opts, reload);
}

int run(const std::vector<std::string>& args) {
  base::Context ctx;
  agent::ReloadRequest reload;
  SignalSubscription signals(ctx, [&reload] { reload.Raise(); });
  // The subscription's destructor releases it on every way out, also when a
  // crash unwinds through here.
  return runWithContext(ctx, args, &reload);
}

int mainEntry(int argc, char** argv) {
  // A closed standard output must cost the record, not the process: writes then
  // fail with EPIPE and the logger drops the line. Children get SIGPIPE back.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    int code = run(args);
    exitProcess(code);
    return code;
  } catch (...) {
    std::string type = demangledCurrentExceptionType();
    std::string report = "panic: " + base::describeCrash(std::current_exception()) + "\n";
    if (!type.empty()) report += "\nexception type: " + type + "\n";
    writeStderr(report);
    // Abnormal end: no exitProcess, no static destructors racing the client
    // threads that may still be around.
    std::_Exit(2);
  }
}

}  // namespace quorvalin::cmd
