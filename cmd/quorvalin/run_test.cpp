/*
 * Exercises the daemon's entry points run, runWithContext and mainEntry without a real agent,
 * checking exit codes, log records, service manager messages and crash handling. The shared
 * fixture writes a configuration, swaps the agent factory for one that builds a scripted agent,
 * and captures descriptors 1 and 2 into files that are then compared or parsed as JSON lines. A
 * test must set the scripted results before it starts the run, because the factory copies them
 * into the agent when it is called. Crashes are tested twice: in this process with the exit steps
 * replaced, and in a spawned helper whose real exit status is read.
 */
#include "cmd/quorvalin/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/crash.h"
#include "internal/base/replace.h"
#include "internal/config/config.h"
#include "internal/reporting/reporting.h"
#include "internal/testing/notifyrecv/notifyrecv.h"
#include "internal/testing/pattern/pattern.h"
#include "internal/testing/sentryrecv/sentryrecv.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using tempdir::slurp;
using tempdir::TempDir;

// Sends everything written to a descriptor (1 or 2) into a file until Stop.
class FdCapture {
 public:
  FdCapture(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {
    // Text still buffered by stdio belongs to the old target, so it is flushed before the
    // descriptor is switched.
    fflush(nullptr);
    saved_ = dup(fd_);
    int out = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(out, fd_);
    // After dup2 the file stays open through fd_, so the extra descriptor is not needed.
    close(out);
  }
  ~FdCapture() { Stop(); }
  // Restores the descriptor; returns what was written.
  std::string Stop() {
    // saved_ doubles as the flag for an active capture. A second Stop, such as the one from the
    // destructor after an explicit call, skips the restore and only reads the file again.
    if (saved_ >= 0) {
      // This flush must come before the dup2: buffered output would otherwise reach the restored
      // descriptor and be absent from the returned text.
      fflush(nullptr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    return slurp(file_);
  }
  // What was written so far.
  std::string Peek() const { return slurp(file_); }

 private:
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

// Splits captured output into one JSON value per line. Empty output gives an empty vector, and a
// line that is not JSON makes parse throw, so stray text on standard output fails the calling
// test.
std::vector<nlohmann::json> records(const std::string& out) {
  std::vector<nlohmann::json> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) recs.push_back(nlohmann::json::parse(line));
  return recs;
}

// An agent whose poll and loop are plain functions supplied by the test. It stores the hooks it is
// given instead of calling them, so a scripted loop can fire them at a chosen moment.
class FakeAgent final : public agentRunner {
 public:
  std::function<base::Status(const base::Context&)> poll = [](const base::Context&) { return base::Status{}; };
  std::function<base::Status(const base::Context&)> loop = [](const base::Context&) { return base::Status{}; };
  base::Status PollOnce(const base::Context& ctx) override { return poll(ctx); }
  base::Status Run(const base::Context& ctx) override { return loop(ctx); }

  // The service manager's hooks: how often they were set, and the last ones.
  int* hooksSet = nullptr;
  std::function<void()> progress;
  std::chrono::nanoseconds waitSlice{0};
  std::function<void(const agent::PollSummary&)> polled;
  std::optional<agent::PollSummary> summary;
  void setProgress(std::function<void()> fn, std::chrono::nanoseconds slice) override {
    // The counter lives in the fixture and can be read after the run. The pointer starts out null,
    // so the factory has to set it before a hook is installed.
    ++*hooksSet;
    progress = std::move(fn);
    waitSlice = slice;
  }
  void setPolled(std::function<void(const agent::PollSummary&)> fn) override {
    ++*hooksSet;
    polled = std::move(fn);
  }
  std::optional<agent::PollSummary> lastPoll() const override { return summary; }
};

// A temporary directory with a valid configuration, standard output and
// standard error captured, and newAgent replaced by one that builds `agent`
// (and remembers what it was given).
class RunPhaseTest : public ::testing::Test {
 protected:
  // Rewrites the whole file, so a test may call it again after SetUp. The argument goes directly
  // under "sentry:" and must bring its own indentation and line feeds, as in "  environment:
  // development\n". Streaming an fs::path puts it in double quotes, which YAML reads as a string.
  // The temporary stream closes at the end of the statement, so the file is complete before a run
  // reads it.
  void writeConfig(const std::string& sentryLines = "") {
    configPath_ = dir_ / "quorvalin.yaml";
    std::ofstream(configPath_) << "server:\n  base_url: http://127.0.0.1:1\n"
                                  "ssl:\n  - name: web\n    path:\n      full: "
                               << dir_ / "web.pem" << "\n"
                               << (sentryLines.empty() ? "" : "sentry:\n" + sentryLines);
  }
  void SetUp() override { writeConfig(); }

  // The returned function reads the fixture when it is called, not when it is made. What it was
  // given is recorded before the error check, so the seen values are filled in even when
  // construction is scripted to fail.
  NewAgentFn fakeNewAgent() {
    return [this](const config::Config& cfg, std::shared_ptr<base::Logger> logger,
                  const std::string& statePath) -> base::Result<std::unique_ptr<agentRunner>> {
      seenStatePath_ = statePath;
      seenDSN_ = cfg.Sentry.DSN;
      seenLogger_ = logger;
      if (agentError_) return base::fail(*agentError_);
      auto a = std::make_unique<FakeAgent>();
      a->poll = poll_;
      a->loop = loop_;
      a->hooksSet = &hooksSet_;
      a->summary = summary_;
      // A borrowed pointer: ownership goes to the caller with the return, so fake_ may be used
      // only while that agent lives, in practice from inside the scripted poll or loop.
      fake_ = a.get();
      return a;
    };
  }

  // Runs runWithContext with the captures in place.
  int runCaptured(const std::vector<std::string>& args) {
    base::Replace guard(newAgent, fakeNewAgent());
    FdCapture outCap(1, dir_ / "stdout");
    FdCapture errCap(2, dir_ / "stderr");
    int code = runWithContext(ctx_, args);
    // Both captures end before the caller's assertions run, so failure messages from those go to
    // the real output and not into the files.
    stdout_ = outCap.Stop();
    stderr_ = errCap.Stop();
    return code;
  }

  TempDir dir_;
  std::string configPath_;
  // Scripted loops cancel this context. GoogleTest builds a fresh fixture for every test, so the
  // cancellation does not carry over to the next one.
  base::Context ctx_;
  std::function<base::Status(const base::Context&)> poll_ = [](const base::Context&) { return base::Status{}; };
  std::function<base::Status(const base::Context&)> loop_ = [](const base::Context&) { return base::Status{}; };
  std::optional<base::Error> agentError_;
  int hooksSet_ = 0;
  std::optional<agent::PollSummary> summary_;
  FakeAgent* fake_ = nullptr;
  // The placeholder tells a factory that never ran from one that was given an empty path.
  std::string seenStatePath_ = "<newAgent not called>";
  std::string seenDSN_;
  std::shared_ptr<base::Logger> seenLogger_;
  std::string stdout_;
  std::string stderr_;
};

struct OutcomeCase {
  std::string label;
  bool once;
  std::optional<base::Error> result;  // what PollOnce or Run returns
  int code;
  std::string level;  // "" when the entry point logs nothing
  std::string msg;
  std::string err;  // "" when the record has no "err"
};

class RunOutcome : public RunPhaseTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Runs one mode with a scripted result and checks the exit code, that the other mode's function
// stayed unused, that standard error is empty, and the single record or its absence.
TEST_P(RunOutcome, ExitCodeAndRecord) {
  const OutcomeCase& c = GetParam();
  auto answer = [&c](const base::Context&) -> base::Status {
    if (c.result) return base::fail(*c.result);
    return {};
  };
  bool otherCalled = false;
  auto other = [&otherCalled](const base::Context&) -> base::Status {
    otherCalled = true;
    return {};
  };
  // The two lambdas have different types, so one branch is converted to std::function to give the
  // conditional a common type.
  poll_ = c.once ? std::function<base::Status(const base::Context&)>(answer) : other;
  loop_ = c.once ? std::function<base::Status(const base::Context&)>(other) : answer;

  std::vector<std::string> args{"--config", configPath_};
  if (c.once) args.push_back("--once");
  EXPECT_EQ(runCaptured(args), c.code);
  EXPECT_FALSE(otherCalled);
  EXPECT_EQ(stderr_, "");

  auto recs = records(stdout_);
  // An empty msg, not an empty level, is what marks a case that must log nothing.
  if (c.msg.empty()) {
    EXPECT_TRUE(recs.empty()) << stdout_;
    return;
  }
  ASSERT_EQ(recs.size(), 1u) << stdout_;
  const auto& r = recs[0];
  EXPECT_EQ(r["level"], c.level);
  EXPECT_EQ(r["msg"], c.msg);
  if (c.err.empty()) {
    // Counting the fields proves that no "err" or other extra field was added, which checking the
    // known ones could not show.
    EXPECT_EQ(r.size(), 3u) << r.dump();  // time, level, msg
  } else {
    EXPECT_EQ(r.size(), 4u) << r.dump();
    EXPECT_EQ(r["err"], c.err);
  }
}

// In loop mode a cancellation, bare or wrapped, is a normal stop with code 0, while an exceeded
// deadline counts as an error and gives 1. The two-line error of once_failed also shows that a
// line feed inside a message stays escaped, so the output remains one record per line.
INSTANTIATE_TEST_SUITE_P(
    Modes, RunOutcome,
    ::testing::Values(
        OutcomeCase{"once_ok", true, std::nullopt, 0, "", "", ""},
        OutcomeCase{"once_failed", true, base::Error("ssl \"web\": boom\nsave state: disk full"), 1, "ERROR",
                    "poll failed", "ssl \"web\": boom\nsave state: disk full"},
        // Once mode gives cancellation no special treatment.
        OutcomeCase{"once_canceled", true, base::wrap("ssl \"web\"", base::canceledError()), 1, "ERROR",
                    "poll failed", "ssl \"web\": context canceled"},
        OutcomeCase{"loop_canceled", false, base::canceledError(), 0, "INFO", "agent stopped", ""},
        OutcomeCase{"loop_wrapped_cancel", false, base::wrap("run", base::canceledError()), 0, "INFO",
                    "agent stopped", ""},
        OutcomeCase{"loop_no_error", false, std::nullopt, 0, "INFO", "agent stopped", ""},
        OutcomeCase{"loop_deadline", false, base::deadlineError(), 1, "ERROR", "agent stopped with error",
                    "context deadline exceeded"},
        OutcomeCase{"loop_other", false, base::Error("ticker broke"), 1, "ERROR", "agent stopped with error",
                    "ticker broke"}),
    [](const auto& info) { return info.param.label; });

// Sets or removes environment variables for a scope and puts back what was there.
class EnvScope {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is copied into a string at once, because the setenv or unsetenv below may
    // invalidate the pointer from getenv.
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvScope() {
    // Undoing in reverse order matters when a name is set twice. With X=a, setting b saves a and
    // setting c saves b; going backwards restores b and then a, the original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct NotifyCase {
  std::string label;
  // GoogleTest prints a case through this function; without it a failure would show the struct as
  // raw bytes.
  friend void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.label; }
  bool socket;
  bool once;
  bool stoppedBySignal;  // loop mode: Run ends because the context was cancelled
  int hooks;             // hooks set on the agent
  std::vector<std::string> messages;  // "STATUS" matched by its start only
};

class NotifyRun : public RunPhaseTest, public ::testing::WithParamInterface<NotifyCase> {};

// Scripts an agent that fires whichever hooks it was given, then compares the datagrams received,
// in order, with the case's list.
TEST_P(NotifyRun, OnlyWithTheSocket) {
  const NotifyCase& c = GetParam();
  {
    notifyrecv::Listener listener;
    EnvScope env;
    // Without a socket the variable is removed, not just left alone, so one inherited from the
    // environment of the test run cannot change the result.
    env.set("NOTIFY_SOCKET", c.socket ? std::optional<std::string>(listener.address()) : std::nullopt);
    env.set("WATCHDOG_USEC", "4000000");
    env.set("WATCHDOG_PID", std::nullopt);
    hooksSet_ = 0;
    agent::PollSummary sum;
    sum.entries = 3;
    sum.updated = 1;
    sum.at = std::chrono::system_clock::now();
    // In once mode no hooks are set, so the status message can only be built from this summary,
    // which the agent returns from lastPoll.
    summary_ = sum;
    loop_ = [&](const base::Context&) -> base::Status {
      // Without the socket no hook is installed, and calling an empty std::function would throw.
      if (fake_->progress) {
        // The wait slice is half the watchdog interval: 4000000 microseconds are 4 s, so 2 s is
        // expected.
        EXPECT_EQ(fake_->waitSlice, 2s);
        fake_->progress();
      }
      agent::PollSummary s = sum;
      s.next = agent::clockOps.now() + 5min;
      if (fake_->polled) fake_->polled(s);
      // Ending with an error while the context is still live is the case in which no "STOPPING=1"
      // is expected.
      if (!c.stoppedBySignal) return base::fail("ticker broke");
      ctx_.Cancel();
      return base::fail(base::canceledError());
    };
    (void)runCaptured(c.once ? std::vector<std::string>{"--config", configPath_, "--once"}
                             : std::vector<std::string>{"--config", configPath_});
    EXPECT_EQ(hooksSet_, c.hooks) << c.label;
    std::vector<std::string> got = listener.Drain(100ms);
    // Has to be fatal, since the checks below index got and c.messages by position.
    ASSERT_EQ(got.size(), c.messages.size()) << c.label;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.messages[i])) << c.label << ": " << got[i];
    // In loop mode the status is the third message, after "READY=1" and "WATCHDOG=1", and it names
    // the next poll. In once mode it is the only message and stops after the failed count.
    if (c.socket && !c.once) {
      EXPECT_TRUE(pattern::FullMatch(got[2], ".*1 updated, 0 failed; next poll at [0-9]{2}:[0-9]{2}:[0-9]{2}Z"))
          << got[2];
    }
    if (c.socket && c.once) {
      EXPECT_TRUE(got[0].ends_with("1 updated, 0 failed")) << got[0];
    }
  }
}

// Two hooks means setProgress and setPolled were called once each. The timestamp in a status
// varies, so the expected text ends just before it and is compared as a prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyRun,
    ::testing::Values(
        NotifyCase{"loop without socket", false, false, true, 0, {}},
        NotifyCase{"once without socket", false, true, false, 0, {}},
        NotifyCase{"loop", true, false, true, 2, {"READY=1", "WATCHDOG=1", "STATUS=polled 3 entries at ", "STOPPING=1"}},
        NotifyCase{"loop ending in an error", true, false, false, 2, {"READY=1", "WATCHDOG=1", "STATUS=polled 3 entries at "}},
        NotifyCase{"once", true, true, false, 0, {"STATUS=polled 3 entries at "}}),
    [](const auto& info) {
      std::string name = info.param.label;
      // GoogleTest does not accept spaces in parameter names, so "loop ending in an error" becomes
      // "loop_ending_in_an_error".
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(RunPhaseTest, AFailedNotificationIsWarnedAboutOnce) {
  // A socket path nothing listens on: every datagram fails.
  const std::string gone = dir_ / "gone.sock";
  EnvScope env;
  env.set("NOTIFY_SOCKET", gone);
  env.set("WATCHDOG_USEC", "4000000");
  env.set("WATCHDOG_PID", std::nullopt);
  loop_ = [&](const base::Context&) -> base::Status {
    // Three rounds call both hooks, six calls in all, yet a single warning may appear. The hooks
    // are called unguarded because the socket variable is set above and they are therefore
    // installed.
    for (int poll = 0; poll < 3; ++poll) {
      fake_->progress();
      agent::PollSummary s;
      s.at = std::chrono::system_clock::now();
      s.next = agent::clockOps.now() + 5min;
      fake_->polled(s);
    }
    ctx_.Cancel();
    return base::fail(base::canceledError());
  };
  EXPECT_EQ(runCaptured({"--config", configPath_}), 0);
  std::vector<nlohmann::json> warnings;
  for (const auto& r : records(stdout_)) {
    if (r["msg"] == "service manager notification failed") warnings.push_back(r);
  }
  ASSERT_EQ(warnings.size(), 1u) << stdout_;
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["err"], "sendto " + gone + ": no such file or directory");
  // The run still ends with its usual last record, and with code 0 above: a failed notification
  // does not change the outcome.
  EXPECT_EQ(records(stdout_).back()["msg"], "agent stopped");
}

// The factory fails before it builds an agent, so the one expected record comes from construction
// and nothing is polled.
TEST_F(RunPhaseTest, AgentConstructionFailure) {
  agentError_ = base::Error("read state file /x/state.json: unexpected end of JSON input");
  EXPECT_EQ(runCaptured({"--config", configPath_, "--once"}), 1);
  auto recs = records(stdout_);
  ASSERT_EQ(recs.size(), 1u) << stdout_;
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["msg"], "failed to initialize agent");
  EXPECT_EQ(recs[0]["err"], "read state file /x/state.json: unexpected end of JSON input");
  EXPECT_EQ(stderr_, "");
}

TEST_F(RunPhaseTest, LoggerBecomesProcessDefault) {
  EXPECT_EQ(runCaptured({"--config", configPath_, "--once"}), 0);
  // Checked first because two null pointers would compare equal below and hide a factory that was
  // never called.
  ASSERT_NE(seenLogger_, nullptr);
  EXPECT_EQ(base::DefaultLogger(), seenLogger_);
}

struct StatePathCase {
  std::string label;
  std::string environmentLine;  // the sentry section's environment line, or ""
  std::vector<std::string> extraArgs;
  std::string want;
};

class StatePath : public RunPhaseTest, public ::testing::WithParamInterface<StatePathCase> {};

TEST_P(StatePath, Chosen) {
  const StatePathCase& c = GetParam();
  // SetUp has already written a file without a sentry section; this replaces it before the run
  // loads it.
  if (!c.environmentLine.empty()) writeConfig("  environment: " + c.environmentLine + "\n");
  std::vector<std::string> args{"--config", configPath_, "--once"};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  EXPECT_EQ(runCaptured(args), 0) << stderr_;
  EXPECT_EQ(seenStatePath_, c.want);
}

// The match on "development" is case-sensitive, so "Development" gets the system path. A given
// --state wins and is passed on without normalising "./my/../s.json", while an empty "--state="
// counts as not given.
INSTANTIATE_TEST_SUITE_P(
    Choices, StatePath,
    ::testing::Values(StatePathCase{"unconfigured", "", {}, "/var/lib/quorvalin/state.json"},
                    StatePathCase{"development", "development", {}, "temp/state.json"},
                    StatePathCase{"capital_development", "Development", {}, "/var/lib/quorvalin/state.json"},
                    StatePathCase{"option_wins", "development", {"--state", "./my/../s.json"}, "./my/../s.json"},
                    StatePathCase{"empty_option_falls_back", "development", {"--state="}, "temp/state.json"}),
    [](const auto& info) { return info.param.label; });

TEST_F(RunPhaseTest, SentryInitFailureFallsBackToTextRecordAndContinues) {
  writeConfig("  dsn: \"not a dsn\"\n");
  // The error text the fallback record must carry.
  auto cfg = config::Load(configPath_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  // The same initialisation is called directly to get its error text, so the test does not have to
  // repeat the wording of that message.
  auto init = reporting::Init(**cfg);
  ASSERT_FALSE(init.has_value());
  const std::string initErr = init.error().text();

  // A failing poll produces a record after the fallback line, which proves that the run went on.
  // The exit code 1 therefore comes from the poll.
  poll_ = [](const base::Context&) -> base::Status { return base::fail("ssl \"web\": boom"); };
  EXPECT_EQ(runCaptured({"--config", configPath_, "--once"}), 1);

  // Exactly one plain-text line on standard error.
  const std::string kLine =
      R"re(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) )re"
      R"re(level=ERROR msg="failed to init sentry \(continuing without sentry\)" err=.*)re"
      "\n";
  EXPECT_TRUE(pattern::FullMatch(stderr_, kLine)) << stderr_;
  // The pattern ends in a free-form err value, so counting line feeds separately makes sure that
  // the text is a single line.
  EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1);
  EXPECT_THAT(stderr_, HasSubstr(" err=\"" + initErr + "\"\n"));
  // The configuration reaches the agent as loaded, and later records go to
  // standard output only.
  EXPECT_EQ(seenDSN_, "not a dsn");
  auto recs = records(stdout_);
  ASSERT_EQ(recs.size(), 1u) << stdout_;
  EXPECT_EQ(recs[0]["msg"], "poll failed");
}

// The replaced exitProcess returns, unlike a real exit, so mainEntry carries on and returns too.
// That lets the test see the code both as an argument and as the return value.
TEST_F(RunPhaseTest, MainEntryHandsExitCodeToExitProcess) {
  std::vector<int> codes;
  base::Replace guard(exitProcess, [&codes](int code) { codes.push_back(code); });
  FdCapture errCap(2, dir_ / "stderr");
  std::string prog = "quorvalin";
  // argv needs writable characters and a closing null pointer, hence the named string instead of a
  // literal.
  char* argv[] = {prog.data(), nullptr};
  EXPECT_EQ(mainEntry(1, argv), 2);
  EXPECT_EQ(errCap.Stop(), "error: --config is required\n");
  EXPECT_EQ(codes, std::vector<int>{2});
}

bool termBlockedHere() {
  sigset_t cur;
  // With a null set the mask is only read and the first argument has no effect. The answer holds
  // for the calling thread alone.
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, SIGTERM) == 1;
}

// The crash handler, seen from inside: the order of its steps, the state of the
// process at each, and that the crash leaves run() once the subscription is
// released.
class CrashTest : public RunPhaseTest, public ::testing::WithParamInterface<bool> {};

// Calls run itself, not runWithContext, because the signal subscription is part of what is
// observed. Replaced steps append to one list, which turns their order into something a single
// comparison can check.
TEST_P(CrashTest, LogsReportsPausesAndRethrows) {
  const bool once = GetParam();
  auto boom = [](const base::Context&) -> base::Status { throw std::runtime_error("boom"); };
  (once ? poll_ : loop_) = boom;

  std::vector<std::string> steps;
  // The capture is created later, in an inner scope. The callback holds this pointer by reference,
  // so it must be set before run is called.
  FdCapture* outCap = nullptr;
  auto onReport = [&](std::exception_ptr crash) {
    steps.push_back("report " + base::describeCrash(crash));
    // The "panic" record is out before the report.
    steps.push_back(outCap->Peek().find("\"msg\":\"panic\"") != std::string::npos ? "panic logged" : "no record");
  };
  auto onSleep = [&](std::chrono::nanoseconds d) {
    steps.push_back("sleep " + std::to_string(d.count()));
    // While the subscription is held, its watcher takes SIGTERM, so a stop signal during the pause
    // does not end the process before the pause is over.
    steps.push_back(termBlockedHere() ? "subscribed" : "released");
  };
  std::vector<int> exits;
  base::Replace g1(newAgent, fakeNewAgent());
  base::Replace g2(reportPanic, onReport);
  base::Replace g3(sleepFor, onSleep);
  base::Replace g4(exitProcess, [&exits](int code) { exits.push_back(code); });

  std::vector<std::string> args{"--config", configPath_};
  if (once) args.push_back("--once");
  bool thrown = false;
  {
    FdCapture out(1, dir_ / "stdout");
    outCap = &out;
    try {
      (void)run(args);
    } catch (const std::runtime_error& e) {
      // Without this flag a run that returned normally would skip the catch block and its checks
      // unnoticed.
      thrown = true;
      EXPECT_STREQ(e.what(), "boom");
      EXPECT_FALSE(termBlockedHere());  // released before the crash left run()
    }
    stdout_ = out.Stop();
  }
  EXPECT_TRUE(thrown);
  // The pause is 250000000 ns, that is 250 ms; it is recorded here, not slept.
  EXPECT_EQ(steps, (std::vector<std::string>{"report boom", "panic logged", "sleep 250000000", "subscribed"}));
  // The crash has to leave as an exception, so the ordinary exit path must not have been taken.
  EXPECT_TRUE(exits.empty());

  auto recs = records(stdout_);
  ASSERT_EQ(recs.size(), 1u) << stdout_;
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["msg"], "panic");
  EXPECT_EQ(recs[0]["value"], "boom");
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "once" : "loop"; });

// Runs the crash helper (the entry point with an agent that throws) with the
// given crash kind and arguments, standard output and error into files.
// posix_spawn keeps the child free of this process's threads and locks.
int spawnCrashHelper(const std::string& kind, const std::vector<std::string>& args, const fs::path& outFile,
                     const fs::path& errFile) {
  // The first element is both the program to start and its argv[0]; the crash kind follows, then
  // the arguments for the entry point.
  std::vector<std::string> argvText{CRASH_HELPER_BIN, kind};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argvText, which must not be changed or destroyed until
  // the spawn has happened.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating matters when a test starts the helper twice with the same files: the second child's
  // output replaces the first's.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The result is a raw wait status, not an exit code. On failure it is -1, whose low seven bits
  // are not zero, so WIFEXITED is false and the caller's assertion stops the test.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

struct ChildCase {
  std::string label;
  std::string kind;
  std::string value;
  std::string type;
};

class CrashChild : public RunPhaseTest, public ::testing::WithParamInterface<ChildCase> {};

// The whole way out of a crash in a real process: status 2, the report on
// standard error, the record on standard output, exitProcess never reached.
TEST_P(CrashChild, EndsWithStatus2) {
  const ChildCase& c = GetParam();
  const fs::path outFile = dir_ / "child.stdout";
  const fs::path errFile = dir_ / "child.stderr";
  int status = spawnCrashHelper(c.kind, {"--config", configPath_, "--once"}, outFile, errFile);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);

  // The whole text is compared, so any additional output on standard error fails the test as well.
  EXPECT_EQ(slurp(errFile), "panic: " + c.value + "\n\nexception type: " + c.type + "\n");
  auto recs = records(slurp(outFile));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["msg"], "panic");
  EXPECT_EQ(recs[0]["value"], c.value);
}

// A thrown int carries no text and is reported as "unknown exception", though its type is still
// named. The long string type is the spelling of libstdc++, so that expectation depends on the
// standard library in use.
INSTANTIATE_TEST_SUITE_P(
    Values, CrashChild,
    ::testing::Values(ChildCase{"std_exception", "std", "index out of range [3] with length 2", "std::logic_error"},
                      ChildCase{"string", "string", "plain text",
                                "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"},
                      ChildCase{"other", "int", "unknown exception", "int"}),
    [](const auto& info) { return info.param.label; });

// With error reporting configured, the crash report and the "panic" record
// reach the service before the shutdown action closes the client, in once and
// in loop mode.
TEST_F(RunPhaseTest, CrashIsReportedBeforeShutdown) {
  auto recv = quorvalin::sentryrecv::SentryReceiver::Start();
  ASSERT_TRUE(recv.has_value()) << recv.error().text();
  writeConfig("  dsn: " + (*recv)->Dsn() + "\n  logs: true\n");
  // Both modes report to the same receiver, so what it holds at the end is the sum of two child
  // processes.
  for (bool once : {true, false}) {
    std::vector<std::string> args{"--config", configPath_};
    if (once) args.push_back("--once");
    const fs::path errFile = dir_ / "child.stderr";
    int status = spawnCrashHelper("std", args, dir_ / "child.stdout", errFile);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2) << slurp(errFile);
  }

  // Everything was sent before each child ended, so no waiting is needed here.
  std::vector<std::string> crashes;
  std::vector<std::string> panicRecords;
  for (const auto& e : (*recv)->Events()) {
    if (e.value("message", "") == "panic") panicRecords.push_back(e["extra"].value("value", ""));
    // Events without an exception, such as plain log messages, are skipped; looking up a missing
    // key in a const JSON object is undefined.
    if (!e.contains("exception")) continue;
    for (const auto& v : e["exception"]["values"]) {
      if (v.value("type", "") == "crash") crashes.push_back(v.value("value", ""));
    }
  }
  const std::string what = "index out of range [3] with length 2";
  // One entry per mode is expected in each list. A lost report would leave one value and a report
  // sent twice would give three or more, so both show up here.
  EXPECT_EQ(crashes, (std::vector<std::string>{what, what}));
  EXPECT_EQ(panicRecords, (std::vector<std::string>{what, what}));
}

}  // namespace
}  // namespace quorvalin::cmd
