/*
 * Drives the systemctl wrappers end to end by putting a small shell script named systemctl first
 * on PATH and running it as a real child process. Scripts report back through a log file, marker
 * files or their own output; since output is returned only inside the error text for Reload and
 * Restart, many scripts exit nonzero on purpose. The fixture owns the directory, the changed PATH
 * and the context, so each test starts from a fresh state. Environment, working directory and
 * signal state belong to the whole process or thread and are put back at the end of each test that
 * changes them.
 */
#include "internal/systemd/systemd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/replace.h"
#include "internal/base/text.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::systemd {
namespace {

using tempdir::slurp;
using tempdir::TempDir;

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  {
    // The inner scope closes the stream before the file is used: the data is flushed, and Linux
    // can refuse to execute a file still open for writing (ETXTBSY).
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // An explicit chmod gives exactly this mode, whatever the umask. A failed ASSERT leaves this
  // helper only, not the calling test.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void writeScript(const std::string& path, const std::string& body) { writeFile(path, "#!/bin/sh\n" + body, 0755); }

// Sets an environment variable for the life of the object. Objects for the same name may nest, as
// each restores the value it found; destruction in reverse order then ends at the first value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so pass a literal or other text
  // that outlives the object.
  const char* name_;
  // Empty when the variable did not exist, in which case the destructor removes it instead of
  // leaving it set to an empty text.
  std::optional<std::string> saved_;
};

// Changes the working directory of the whole process for the life of the object. Declare it after
// the temporary directory it enters, so that the old directory is restored before the temporary
// one goes away.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// A directory holding a systemctl script, first on PATH for the test's length;
// the system directories follow so the scripts find their tools.
class SystemctlTest : public ::testing::Test {
 protected:
  // Reads bin_ while initialising path_, which works because bin_ is declared first. Destruction
  // runs the other way, so PATH is restored before the directory object is destroyed.
  SystemctlTest() : path_("PATH", bin_.path() + ":/usr/bin:/bin") {}

  void script(const std::string& body) { writeScript(bin_ / "systemctl", body); }
  std::string log() const { return slurp(bin_ / "log"); }
  std::string logPath() const { return bin_ / "log"; }

  TempDir bin_;
  ScopedEnv path_;
  base::Context ctx_;
};

TEST_F(SystemctlTest, ReloadAndRestartPassVerbAndUnitAsSeparateArguments) {
  // Each argument is logged in its own brackets and each call on its own line, so a unit split at
  // its space would show as "<my><unit.service>" instead of "<my unit.service>".
  script("for a in \"$@\"; do printf '<%s>' \"$a\" >> '" + logPath() + "'; done; echo >> '" + logPath() + "'\n");
  ASSERT_TRUE(Reload(ctx_, "web.service").has_value());
  ASSERT_TRUE(Restart(ctx_, "my unit.service").has_value());
  ASSERT_TRUE(Reload(ctx_, "$(touch pwned);x").has_value());
  EXPECT_EQ(log(), "<reload><web.service>\n<restart><my unit.service>\n<reload><$(touch pwned);x>\n");
  // Had a shell expanded the unit name, touch would have created this file in the current
  // directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// One failing script and the exact error text expected from Reload: body follows the "#!/bin/sh"
// line, unit is passed through unchanged, and name becomes the suffix of the test's name.
struct FailCase {
  const char* name;
  std::string body;
  std::string unit;
  std::string want;
};

class RunFailTest : public SystemctlTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RunFailTest, ErrorNamesCommandCauseAndOutput) {
  const FailCase& tc = GetParam();
  script(tc.body);
  auto st = Reload(ctx_, tc.unit);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), tc.want);
  // The context stays live in these cases, so even the script that kills itself with SIGKILL must
  // not be taken for a cancelled run.
  EXPECT_FALSE(base::is(st.error(), base::Code::kCanceled));
}

// The expected texts hold the output after quoting, so "\\n" in a literal is a backslash and an n
// in the message, and the control byte 001 shows as \x01. OutputOrderKept alternates between the
// two streams, which comes out in order only when both feed one buffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunFailTest,
    ::testing::Values(
        FailCase{"ExitStatusWithMessage",
                 "echo 'Failed to reload web.service: Unit web.service not found.' >&2\nexit 1\n", "web.service",
                 "systemctl [reload web.service] failed: exit status 1 (output=\"Failed to reload web.service: Unit "
                 "web.service not found.\\n\")"},
        FailCase{"SilentExit", "exit 3\n", "web.service",
                 "systemctl [reload web.service] failed: exit status 3 (output=\"\")"},
        FailCase{"OutputOrderKept", "echo out1\necho err1 >&2\necho out2\necho err2 >&2\nexit 4\n", "a",
                 "systemctl [reload a] failed: exit status 4 (output=\"out1\\nerr1\\nout2\\nerr2\\n\")"},
        FailCase{"OutputEscaped", "printf 'tab\\there \"q\" \\\\ back\\001\\r\\n'\nexit 1\n", "a",
                 "systemctl [reload a] failed: exit status 1 (output=\"tab\\there \\\"q\\\" \\\\ back\\x01\\r\\n\")"},
        FailCase{"UnitWithSpaceUnquoted", "exit 1\n", "my unit.service",
                 "systemctl [reload my unit.service] failed: exit status 1 (output=\"\")"},
        FailCase{"KilledBySignal", "echo bye\nkill -KILL $$\n", "a",
                 "systemctl [reload a] failed: signal: killed (output=\"bye\\n\")"},
        FailCase{"TerminatedBySignal", "kill -TERM $$\n", "a",
                 "systemctl [reload a] failed: signal: terminated (output=\"\")"},
        FailCase{"StandardInputIsNull", "readlink /proc/$$/fd/0\nexit 1\n", "a",
                 "systemctl [reload a] failed: exit status 1 (output=\"/dev/null\\n\")"},
        // Only 0, 1, 2 and ls's own handle on the directory it lists.
        FailCase{"NoDescriptorLeaks", "ls /proc/self/fd\nexit 1\n", "a",
                 "systemctl [reload a] failed: exit status 1 (output=\"0\\n1\\n2\\n3\\n\")"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// Complements the NoDescriptorLeaks case: these descriptors would survive an exec, so the child
// sees just 0 to 3 only if they are closed for it explicitly.
TEST_F(SystemctlTest, NoDescriptorLeaksEvenWithoutCloseOnExec) {
  // Descriptors another part of the process opened without close-on-exec.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  script("ls /proc/self/fd\nexit 1\n");
  // All three descriptors stay open during the run and are closed before its result is checked,
  // because a failed ASSERT returns from the test at once.
  auto st = Reload(ctx_, "a");
  ::close(plain);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "systemctl [reload a] failed: exit status 1 (output=\"0\\n1\\n2\\n3\\n\")");
}

TEST_F(SystemctlTest, ToolGetsNoneOfTheServiceManagersVariables) {
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv watchdog("WATCHDOG_USEC", "30000000");
  ScopedEnv watchdogPid("WATCHDOG_PID", "1");
  ScopedEnv listen("LISTEN_FDS", "1");
  ScopedEnv other("QVL_TEST_OTHER", "kept");
  // The exit status of 1 makes the run fail, which brings the child's whole environment into the
  // error text.
  script("env\nexit 1\n");
  auto st = Reload(ctx_, "a");
  ASSERT_FALSE(st.has_value());
  const std::string& text = st.error().text();
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "LISTEN_FDS"}) {
    EXPECT_EQ(text.find(name), std::string::npos) << name << " in " << text;
  }
  // Shows that the rest of the environment is inherited, so the absences above do not come from an
  // empty one.
  EXPECT_NE(text.find("QVL_TEST_OTHER=kept"), std::string::npos) << text;
}

// A blocked signal mask and ignored signals are inherited across fork and exec, so the test sets
// up both in this thread and process and looks at what two children see.
TEST_F(SystemctlTest, ChildStartsWithCleanSignalState) {
  // The daemon blocks SIGTERM for its signal watcher and may ignore SIGPIPE.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  // awk runs directly: a shell would clear its own mask and hide an inherited one.
  auto mask = run(ctx_, "awk", {"/SigBlk/ {print} END {exit 1}", "/proc/self/status"});
  // With SIGPIPE ignored, yes would complain about the closed pipe instead of
  // dying quietly.
  script("yes | head -n 1\nexit 1\n");
  // The script's last command fails after the pipeline, so the error carries what yes and head
  // printed. A lone "y" means that yes was ended by SIGPIPE without a complaint on standard error.
  auto pipe = Reload(ctx_, "a");

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The checks wait until the signal state is restored, as a failed ASSERT would skip the
  // restoring calls.
  ASSERT_FALSE(mask.has_value());
  // SigBlk is the mask of blocked signals in hexadecimal, so all zeros means that the SIGTERM
  // blocked above did not reach the child. The awk program exits with 1 to get its output into the
  // error.
  EXPECT_EQ(mask.error().text(),
            "awk [/SigBlk/ {print} END {exit 1} /proc/self/status] failed: exit status 1 "
            "(output=\"SigBlk:\\t0000000000000000\\n\")");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().text(), "systemctl [reload a] failed: exit status 1 (output=\"y\\n\")");
}

TEST_F(SystemctlTest, NotFoundSkipsRelativeEmptyAndUnusableEntries) {
  TempDir work;
  // Makes the empty, "." and "rel" entries point at real scripts, so a lookup that honoured them
  // would find something to run.
  ScopedCwd cwd(work.path());
  // An absolute path, so whichever copy ran would leave its mark in the same place.
  const std::string marker = work / "ran";
  // Reachable only through "", "." and "rel": must never run.
  writeScript(work / "systemctl", ": > '" + marker + "'\n");
  ASSERT_TRUE(std::filesystem::create_directory(work / "rel"));
  writeScript(work / "rel/systemctl", ": > '" + marker + "'\n");
  // Not executable, and a directory of that name: both skipped.
  TempDir plain;
  writeFile(plain / "systemctl", "#!/bin/sh\n: > '" + marker + "'\n", 0644);
  TempDir withDir;
  ASSERT_TRUE(std::filesystem::create_directory(withDir / "systemctl"));

  // Splits into seven entries: empty, ".", "rel", the directory with the 0644 file, empty, the one
  // with a directory named systemctl, and empty. The system directories are left out so that a
  // real systemctl cannot be found.
  ScopedEnv path("PATH", ":.:rel:" + plain.path() + "::" + withDir.path() + ":");
  auto st = Reload(ctx_, "web.service");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "systemctl [reload web.service] failed: exec: \"systemctl\": executable file not found in $PATH "
            "(output=\"\")");
  EXPECT_FALSE(std::filesystem::exists(marker));

  ScopedEnv unset("PATH", "");
  auto empty = Restart(ctx_, "web.service");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(),
            "systemctl [restart web.service] failed: exec: \"systemctl\": executable file not found in $PATH "
            "(output=\"\")");
}

TEST_F(SystemctlTest, LaterAbsoluteEntryIsUsed) {
  TempDir second;
  writeScript(second / "systemctl", "echo second\nexit 2\n");
  // "rel" is skipped as relative, "nothing-here" does not exist, and the third entry already ends
  // in a slash, so none is added. Its script comes before any systemctl in the system directories,
  // and its output and status 2 show that it was the one run.
  ScopedEnv path("PATH", "rel:" + bin_.path() + "/nothing-here:" + second.path() + "/:/usr/bin:/bin");
  auto st = Reload(ctx_, "u");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "systemctl [reload u] failed: exit status 2 (output=\"second\\n\")");
}

TEST_F(SystemctlTest, StartFailureIsTheCause) {
  // The execute bit lets the file pass the lookup, so the failure comes from exec itself. There is
  // no fallback to a shell for a file without a "#!" line.
  writeFile(bin_ / "systemctl", "not a program\n", 0755);
  auto st = Reload(ctx_, "u");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "systemctl [reload u] failed: fork/exec " + bin_.path() + "/systemctl: exec format error (output=\"\")");
}

TEST_F(SystemctlTest, EndedContextStartsNothing) {
  const std::string marker = bin_ / "ran";
  script(": > '" + marker + "'\n");
  // Cancelled before the call, so the context check at the top of capture answers and the marker
  // must stay absent.
  ctx_.Cancel();
  auto st = Reload(ctx_, "web.service");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "systemctl [reload web.service] failed: context canceled (output=\"\")");
  EXPECT_TRUE(base::is(st.error(), base::Code::kCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SystemctlTest, CancelDuringRunKillsChildAndItsHelpers) {
  const std::string started = bin_ / "started";
  const std::string after = bin_ / "after";
  // The sleep is a grandchild holding the output pipe: unless it dies too, the
  // runner would wait for it.
  script("echo started\n: > '" + started + "'\nsleep 1000\n: > '" + after + "'\n");
  // Ends the polling below if Restart returns before the script has made its first marker;
  // otherwise join would wait forever.
  std::atomic<bool> returned{false};
  // Cancelling needs a second thread because Restart blocks this one. Waiting for the marker
  // ensures that the script has printed "started" by then.
  std::thread canceller([&] {
    while (!returned.load() && !std::filesystem::exists(started)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ctx_.Cancel();
  });
  auto st = Restart(ctx_, "web.service");
  returned.store(true);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "systemctl [restart web.service] failed: signal: killed (output=\"started\\n\")");
  // The text names the signal while the code names the cancellation: capture wraps the context's
  // error under the signal text.
  EXPECT_TRUE(base::is(st.error(), base::Code::kCanceled));
  // The shell would create this file if it outlived its sleep.
  EXPECT_FALSE(std::filesystem::exists(after));
}

// Exit statuses for the two verbs, the calls expected in the log and the final error.
struct ReloadOrRestartCase {
  const char* name;
  int reloadStatus;
  int restartStatus;
  std::string wantLog;
  std::string wantError;  // empty: success
};

class ReloadOrRestartTest : public SystemctlTest, public ::testing::WithParamInterface<ReloadOrRestartCase> {};

TEST_P(ReloadOrRestartTest, RestartOnlyAfterFailedReload) {
  const ReloadOrRestartCase& tc = GetParam();
  // Logs the verb and unit, prints a line naming the verb, then exits with the status chosen for
  // it. The printed line tells whose output an error carries: in BothFail it must be "restart said
  // no".
  script("echo \"$1 $2\" >> '" + logPath() + "'\necho \"$1 said no\"\ncase \"$1\" in\n  reload) exit " +
         std::to_string(tc.reloadStatus) + ";;\n  restart) exit " + std::to_string(tc.restartStatus) + ";;\nesac\n");
  auto st = ReloadOrRestart(ctx_, "web.service");
  EXPECT_EQ(log(), tc.wantLog);
  if (tc.wantError.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().text();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), tc.wantError);
  }
}

// ReloadSucceeds gives the restart status 9, so an unwanted restart would show in the log and in
// the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadOrRestartTest,
    ::testing::Values(
        ReloadOrRestartCase{"ReloadSucceeds", 0, 9, "reload web.service\n", ""},
        ReloadOrRestartCase{"ReloadFailsRestartSucceeds", 1, 0, "reload web.service\nrestart web.service\n", ""},
        ReloadOrRestartCase{"BothFail", 1, 5, "reload web.service\nrestart web.service\n",
                            "systemctl [restart web.service] failed: exit status 5 (output=\"restart said no\\n\")"}),
    [](const ::testing::TestParamInfo<ReloadOrRestartCase>& info) { return std::string(info.param.name); });

TEST_F(SystemctlTest, ReloadOrRestartWithEndedContextAttemptsBothAndReportsRestart) {
  std::vector<std::string> attempts;
  // The scripts never start here and so cannot log, so the attempts are recorded in the hook,
  // which then passes each call on to the real run.
  base::Replace hook(runCommand, [&](const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
    attempts.push_back(program + " " + base::formatList(args));
    return run(ctx, program, args);
  });
  const std::string marker = bin_ / "ran";
  script(": > '" + marker + "'\n");
  ctx_.Cancel();
  auto st = ReloadOrRestart(ctx_, "web.service");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "systemctl [restart web.service] failed: context canceled (output=\"\")");
  EXPECT_EQ(attempts, (std::vector<std::string>{"systemctl [reload web.service]", "systemctl [restart web.service]"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace quorvalin::systemd

namespace quorvalin::systemd {
namespace {

// One script for LoadState and what must come back, either the trimmed value or the full error
// text.
struct LoadStateCase {
  const char* name;
  std::string body;  // the script after it logged its arguments
  std::string want;  // the answer, or the error text when wantErr
  bool wantErr = false;
};

class LoadStateTest : public SystemctlTest, public ::testing::WithParamInterface<LoadStateCase> {};

TEST_P(LoadStateTest, AnswerOrFailure) {
  const LoadStateCase& tc = GetParam();
  // printf repeats its format until the arguments are used up, so the log reads "show|-p|..." with
  // a bar after each argument. It has no newline because one call is expected.
  script("printf '%s|' \"$@\" >> '" + logPath() + "'\n" + tc.body);
  auto got = LoadState(ctx_, "web.service");
  EXPECT_EQ(log(), "show|-p|LoadState|--|web.service|");
  if (tc.wantErr) {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), tc.want);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
}

// Loaded and NotFound carry the "LoadState=" prefix that must be removed, while ValueAlone has
// none and must pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadStateTest,
    ::testing::Values(LoadStateCase{"Loaded", "echo LoadState=loaded\n", "loaded"},
                      LoadStateCase{"NotFound", "echo LoadState=not-found\n", "not-found"},
                      LoadStateCase{"ValueAlone", "echo masked\n", "masked"},
                      LoadStateCase{"Empty", "", ""},
                      LoadStateCase{"NoServiceManager",
                                    "echo 'System has not been booted with systemd as init system (PID 1).' >&2\n"
                                    "exit 1\n",
                                    "systemctl [show -p LoadState -- web.service] failed: exit status 1 "
                                    "(output=\"System has not been booted with systemd as init system (PID 1).\\n\")",
                                    true}),
    [](const ::testing::TestParamInfo<LoadStateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvalin::systemd
