/*
 * Starts real programs (sh, env, grep) through Run and judges them by their output, their wait
 * status and what /proc shows, so a Linux system is needed. Most cases go through mustRun, which
 * turns a failed start into a test failure and passes on the Exit; where a refused start is
 * wanted, Run is called directly. Scripts that start a background helper write its pid to a file
 * in a TempDir, and alive and goneSoon then look it up. The environment and the SIGCHLD
 * disposition belong to the whole process, so tests that change them put them back before they
 * end.
 */
#include "internal/child/child.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::child {
namespace {

using tempdir::slurp;
using tempdir::TempDir;

using namespace std::chrono_literals;

// Sets a variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv runs, because the text getenv points to may change once the variable is
    // set again.
    if (const char* old = ::getenv(name)) saved_ = old;
    had_ = ::getenv(name) != nullptr;
    ::setenv(name, value, 1);
  }
  // Several of these in one scope unwind in reverse order, so two for the same name would still
  // end at the first value.
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, saved_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not a copy: the text must outlive the object, as the string literals passed
  // here do.
  const char* name_;
  std::string saved_;
  // Tells a variable that was unset from one set to empty text; saved_ is empty in both cases, but
  // the first must be unset again.
  bool had_ = false;
};

// The program path is argv's first element, so argv must not be empty. ASSERT macros need a void
// function, so a failed start is recorded with EXPECT and a default Exit (status 0, no output)
// goes back; the caller's own checks then run on that.
Exit mustRun(const base::Context& ctx, const std::vector<std::string>& argv, const Options& opts = {}) {
  auto got = Run(ctx, argv.front(), argv, opts);
  EXPECT_TRUE(got.has_value()) << got.error().text();
  return got ? *got : Exit{};
}

// True while a process with that pid exists (a zombie counts as gone).
bool alive(pid_t pid) {
  // An empty text means that there is no such process to read about.
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The program name stands in parentheses and may itself hold spaces or a ")", so the state is
  // taken from behind the last one: in "12 (a) b) S 1" it is the S, two characters on.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls for about 5 seconds at most (500 times 10ms). A killed process takes a moment to go, and
// one that is not our child cannot be waited for.
bool goneSoon(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(EnvironmentTest, TheServiceManagersVariablesStayWithTheDaemon) {
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv wpid("WATCHDOG_PID", "1");
  ScopedEnv wusec("WATCHDOG_USEC", "30000000");
  ScopedEnv lfds("LISTEN_FDS", "2");
  ScopedEnv lpid("LISTEN_PID", "1");
  ScopedEnv lnames("LISTEN_FDNAMES", "a:b");
  ScopedEnv journal("JOURNAL_STREAM", "8:1234");
  ScopedEnv kept("QVL_TEST_KEPT", "a=b");

  base::Context ctx;
  // No env in the options, so the child gets what Environment() returns without extra names:
  // JOURNAL_STREAM is still there, and goes only when named in alsoDrop below.
  Exit plain = mustRun(ctx, {"/usr/bin/env"});
  Options opts;
  opts.env = Environment({"JOURNAL_STREAM"});
  Exit noJournal = mustRun(ctx, {"/usr/bin/env"}, opts);

  for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_PID=", "WATCHDOG_USEC=", "LISTEN_FDS=", "LISTEN_PID=",
                           "LISTEN_FDNAMES="}) {
    // Looked for after a newline, and at the very start of the output below, so that a longer name
    // ending in the same letters does not match.
    EXPECT_EQ(plain.output.find(std::string("\n") + name), std::string::npos) << name;
    EXPECT_FALSE(plain.output.starts_with(name)) << name;
    EXPECT_EQ(noJournal.output.find(std::string("\n") + name), std::string::npos) << name;
  }
  // A value with "=" in it has to arrive whole.
  EXPECT_NE(plain.output.find("QVL_TEST_KEPT=a=b\n"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find("JOURNAL_STREAM=8:1234\n"), std::string::npos);
  EXPECT_NE(noJournal.output.find("QVL_TEST_KEPT=a=b\n"), std::string::npos);
  EXPECT_EQ(noJournal.output.find("JOURNAL_STREAM="), std::string::npos);
}

TEST(RunTest, ArgumentsAndEnvironmentAsGiven) {
  base::Context ctx;
  Options opts;
  opts.env = {"ONLY=this one", "EMPTY="};
  // After the script, sh -c takes the next argument as $0 and the one after as $1. "$(x)" must
  // come back literally, which shows that no shell expanded it on the way. printf ends without a
  // newline, so the first sorted line, EMPTY=, follows directly on the last "<>".
  Exit e = mustRun(ctx, {"/bin/sh", "-c", "printf '<%s>' \"$0\" \"$1\" \"$ONLY\" \"$EMPTY\"; env | sort", "a b",
                         "$(x)"},
                   opts);
  EXPECT_TRUE(e.succeeded());
  // sh adds PWD (and may add SHLVL, _) of its own.
  EXPECT_TRUE(e.output.starts_with("<a b><$(x)><this one><>EMPTY=\nONLY=this one\n")) << e.output;
}

struct EndCase {
  const char* name;
  std::string script;  // run by /bin/sh -c
  std::string cause;
};

class EndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndTest, CauseOfAnEnd) {
  base::Context ctx;
  Options opts;
  // Applies to all the cases; the first two scripts end by themselves well before it.
  opts.timeout = 200ms;
  opts.grace = 200ms;
  Exit e = mustRun(ctx, {"/bin/sh", "-c", GetParam().script}, opts);
  EXPECT_FALSE(e.succeeded());
  // Exit does not hold the limit, so cause is given it to write the "200ms" of the last case.
  EXPECT_EQ(e.cause(opts.timeout), GetParam().cause);
}

// The exec in the TimeOut script makes sleep the child itself, with no shell left to wait for it.
// gtest takes letters, digits and underscores in the names returned here, and they must differ.
INSTANTIATE_TEST_SUITE_P(Cases, EndTest,
                         ::testing::Values(EndCase{"ExitStatus", "exit 3", "exit status 3"},
                                           EndCase{"Signal", "kill -KILL $$", "killed by signal 9"},
                                           EndCase{"TimeOut", "exec sleep 100", "timed out after 200ms"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The group of a child that outlives its time-out is killed whole: a helper
// that ignores SIGTERM gets SIGKILL, whether its leader went at SIGTERM or
// ignored it too.
TEST(RunTest, TimeOutKillsTheWholeGroup) {
  // The first leader dies of the SIGTERM, the second ignores it and lasts until the SIGKILL.
  for (const char* leader : {"wait", "trap '' TERM; while :; do sleep 0.05; done"}) {
    TempDir dir;
    base::Context ctx;
    Options opts;
    opts.timeout = 300ms;
    opts.grace = 300ms;
    opts.session = true;
    const std::string pidFile = dir / "helper";
    // In the helper's subshell $$ would still be the leader's pid, so a fresh sh prints its
    // parent's pid instead, which is the helper's. The leader waits for the file to have content
    // before it goes on, so the helper is in place with its trap set.
    Exit e = mustRun(ctx,
                     {"/bin/sh", "-c",
                      std::string("(trap '' TERM; echo $(exec sh -c 'echo $PPID') > ") + pidFile +
                          "; while :; do sleep 0.05; done) & while [ ! -s " + pidFile + " ]; do sleep 0.01; done; " +
                          leader},
                     opts);
    EXPECT_TRUE(e.timedOut) << leader;
    const std::string helper = slurp(pidFile);
    ASSERT_FALSE(helper.empty()) << leader;
    EXPECT_TRUE(goneSoon(static_cast<pid_t>(std::stol(helper)))) << leader << ": helper " << helper << " survived";
  }
}

TEST(RunTest, EndedContextEndsTheChildAndStartsNothingMore) {
  TempDir dir;
  base::Context ctx;
  const std::string started = dir / "started";
  // Cancels once the script has made its file, so the stop meets a child that is certainly
  // running.
  std::thread stopper([&] {
    while (!std::filesystem::exists(started)) std::this_thread::sleep_for(2ms);
    ctx.Cancel();
  });
  Options opts;
  opts.grace = 5s;
  Exit e = mustRun(ctx, {"/bin/sh", "-c", ": > " + started + "; exec sleep 100"}, opts);
  stopper.join();
  EXPECT_TRUE(e.ended);
  EXPECT_FALSE(e.timedOut);
  // sleep dies of the SIGTERM, well inside the 5s of grace; a SIGKILL here would mean the grace
  // was not kept.
  EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGTERM) << e.status;

  const std::string marker = dir / "ran";
  // The same context, already ended: Run must give its error, and the missing marker file shows
  // that the script did not run.
  auto again = child::Run(ctx, "/bin/sh", {"/bin/sh", "-c", ": > " + marker}, opts);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::is(again.error(), base::Code::kCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunTest, OutputKeepsTheLastBytesAndCountsTheRest) {
  base::Context ctx;
  Options opts;
  opts.keepOutput = 8192;
  // 3 MiB of numbered lines, then a last line to find.
  Exit e = mustRun(ctx, {"/bin/sh", "-c", "seq 1 400000; echo 1>&2 the end"}, opts);
  ASSERT_TRUE(e.succeeded());
  EXPECT_EQ(e.output.size(), 8192u);
  EXPECT_TRUE(e.output.ends_with("399999\n400000\nthe end\n")) << e.output.substr(e.output.size() - 40);

  Exit all = mustRun(ctx, {"/bin/sh", "-c", "seq 1 400000; echo 1>&2 the end"});
  EXPECT_EQ(e.cut + e.output.size(), all.output.size());
  EXPECT_EQ(all.output.substr(e.cut), e.output);
}

TEST(RunTest, ChildLeadsItsSessionAndHoldsOnlyTheStandardDescriptors) {
  base::Context ctx;
  Options opts;
  opts.session = true;
  // $$ is the shell's pid, so ls lists the shell's descriptors and not the one it opens itself to
  // read the directory. Fields 5 and 6 of stat are the process group and the session.
  Exit e = mustRun(ctx, {"/bin/sh", "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; cut -d' ' -f5,6 /proc/$$/stat; echo $$"},
                   opts);
  std::vector<std::string> lines;
  for (size_t at = 0; at < e.output.size();) {
    size_t nl = e.output.find('\n', at);
    lines.push_back(e.output.substr(at, nl - at));
    at = nl + 1;
  }
  // Three descriptors, the target of descriptor 0, the two ids on one line, and the pid.
  ASSERT_EQ(lines.size(), 6u) << e.output;
  EXPECT_EQ(lines[0] + lines[1] + lines[2], "012");
  EXPECT_EQ(lines[3], "/dev/null");
  EXPECT_EQ(lines[4], lines[5] + " " + lines[5]);  // process group and session are its own
}

TEST(RunTest, AHelperLeftRunningIsNotWaitedFor) {
  TempDir dir;
  base::Context ctx;
  Options opts;
  // Only a bound for a broken runner: the child itself exits at once.
  opts.timeout = 60s;
  const std::string pidFile = dir / "helper";
  // The sleep inherits the output pipe and holds it open, so a Run that waited for the end of the
  // pipe would sit here until the time-out.
  Exit e = mustRun(ctx, {"/bin/sh", "-c", "sleep 1000 & echo $! > " + pidFile + "; echo left"}, opts);
  EXPECT_TRUE(e.succeeded());
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.output, "left\n");
  const pid_t helper = static_cast<pid_t>(std::stol(slurp(pidFile)));
  EXPECT_TRUE(alive(helper));
  ::kill(helper, SIGKILL);
}

TEST(RunTest, TickedWhileTheChildRuns) {
  base::Context ctx;
  std::atomic<int> ticks{0};
  Options opts;
  opts.tick = [&] { ++ticks; };
  opts.tickEvery = 10ms;
  Exit e = mustRun(ctx, {"/bin/sh", "-c", "sleep 0.3"}, opts);
  EXPECT_TRUE(e.succeeded());
  // About 30 ticks fit into 0.3s at 10ms; asking for 3 leaves room for a slow machine.
  EXPECT_GE(ticks.load(), 3);
}

TEST(RunTest, StartFailuresNameTheProgram) {
  TempDir dir;
  const std::string plain = dir.write("plain", "#!/bin/sh\n");
  const std::string junk = dir.write("junk", "not a program\n");
  // With the execute bit set, junk gets past the permission check and fails on its format. execvp
  // would hand such a file to sh; here the failure itself must come out.
  ASSERT_EQ(::chmod(junk.c_str(), 0755), 0);
  base::Context ctx;
  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c : {Case{dir / "missing", "fork/exec " + (dir / "missing") + ": no such file or directory"},
                        Case{plain, "fork/exec " + plain + ": permission denied"},
                        Case{junk, "fork/exec " + junk + ": exec format error"}}) {
    auto got = child::Run(ctx, c.path, {c.path}, {});
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// A daemon started by a parent that ignores SIGCHLD inherits that, and the
// kernel then reaps its children itself: their exit status must still be
// the one read, never a made-up success, and the programs started must not
// inherit the ignored signal either (grep, not a shell, which resets it).
TEST(RunTest, ExitStatusSurvivesAnInheritedIgnoredSIGCHLD) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  base::Context ctx;
  Exit failed = mustRun(ctx, {"/bin/sh", "-c", "exit 3"});
  // grep reads /proc/self/status, so the mask shown is the one the started program itself
  // inherited.
  Exit shown = mustRun(ctx, {"/bin/grep", "^SigIgn", "/proc/self/status"});
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.cause(0ns), "exit status 3");
  // SIGCHLD is signal 17: bit 16 of the mask, the low bit of its fifth hex digit from the right.
  const std::string mask = shown.output.substr(shown.output.find_last_of(" \t") + 1, 16);
  ASSERT_EQ(mask.size(), 16u) << shown.output;
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << 16), 0u) << shown.output;
}

}  // namespace
}  // namespace quorvalin::child
