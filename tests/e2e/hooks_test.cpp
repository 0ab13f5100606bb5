// Deploy hooks end to end: the built daemon against the built certsvc, with a
// recording systemctl first on PATH and hooks that are real scripts, seen from
// inside (their argv and environment), from outside (the records, the state,
// the owed record) and through quorvalinctl.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/notifyrecv/notifyrecv.h"
#include "internal/testing/sentryrecv/sentryrecv.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"

namespace quorvalin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

constexpr const char* kToken = "agent-token-e2e-hooks";
constexpr const char* kDSNKey = "dsnkeye2ehooks";

// True while a process with that pid exists and is no zombie.
bool alive(const std::string& pidText) {
  if (pidText.empty()) return false;
  const std::string stat = slurp("/proc/" + pidText.substr(0, pidText.find('\n')) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "hooks");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api"}, kToken);
    auto recv = sentryrecv::SentryReceiver::Start();
    ASSERT_TRUE(recv.has_value()) << recv.error().text();
    recv_ = std::move(*recv);
    // Logs each call beside the hooks' own lines, so the order shows.
    spit(dir_ / "bin/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + log() + "\nexit 0\n");
    fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
  }

  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
  std::string state() const { return dir_ / "state.json"; }
  std::string log() const { return dir_ / "actions.log"; }
  std::string actions() const { return fs::exists(log()) ? slurp(log()) : ""; }

  // A hook script in the hooks folder, mode 0755 unless said otherwise.
  std::string hook(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) const {
    const std::string path = dir_ / ("hooks/" + name);
    spit(path, "#!/bin/sh\n" + body);
    fs::permissions(path, mode);
    return path;
  }

  // web in one combined file (reload nginx.service) with `webExec` as its
  // exec list, api in two files with `apiExec`.
  std::string writeConfig(const std::string& webExec, const std::string& apiExec = "",
                          const std::string& interval = "1h") const {
    std::string y = "server:\n  base_url: " + svc_->URL() + "\n  agent_token: " + kToken + "\n  timeout: 5s\n" +
                    "poll_interval: " + interval + "\nsentry:\n  dsn: " + recv_->Dsn(kDSNKey) + "\n" +
                    "ssl:\n  - name: web\n    path: {full: " + out("web.pem") + "}\n" +
                    "    service: [{name: nginx.service, action: reload}]\n";
    if (!webExec.empty()) y += "    exec:\n" + webExec;
    y += "  - name: api\n    id: api-1\n    path: {cert: " + out("api.crt") + ", key: " + out("api.key") + "}\n";
    if (!apiExec.empty()) y += "    exec:\n" + apiExec;
    spit(dir_ / "quorvalin.yaml", y);
    fs::permissions(dir_ / "quorvalin.yaml", fs::perms(0600));
    return dir_ / "quorvalin.yaml";
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    const char* path = getenv("PATH");
    std::vector<std::string> all{"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                 "SSL_CERT_FILE=" + svc_->CAPath().string()};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> argv{QUORVALIN_BIN, "--config", dir_ / "quorvalin.yaml", "--state", state()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(Child::Options{argv, environWith(all), ""});
  }

  struct Ran {
    int code;
    std::vector<nlohmann::json> recs;
    std::string out;
  };
  Ran once(const std::vector<std::string>& env = {}) const {
    auto c = start({"--once"}, env);
    const int code = exitCode(c->Wait());
    return {code, records(c->Stdout()), c->Stdout() + c->Stderr()};
  }
  Ran ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{QUORVALINCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c({argv, environWith({"SSL_CERT_FILE=" + svc_->CAPath().string()}), ""});
    const int code = exitCode(c.Wait());
    return {code, {}, c.Stdout() + c.Stderr()};
  }

  std::string recordedSerial(const std::string& key) const {
    if (!fs::exists(state())) return "";
    return nlohmann::json::parse(slurp(state()))["serial_by_name"].value(key, "");
  }
  std::string owedHooks() const {
    const std::string path = state() + ".owed-hooks";
    return fs::exists(path) ? slurp(path) : "";
  }

  static std::vector<const nlohmann::json*> all(const std::vector<nlohmann::json>& recs, const std::string& msg) {
    std::vector<const nlohmann::json*> out;
    for (const auto& r : recs) {
      if (r.value("msg", "") == msg) out.push_back(&r);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<CertService> svc_;
  std::unique_ptr<sentryrecv::SentryReceiver> recv_;
};

// What a hook is given, as the hook itself sees it: its argument list
// untouched by any shell, the deploy's variables, and nothing of the
// configuration's secrets or of the service manager's variables.
TEST_F(Hooks, ArgvAndEnvironmentAsTheHookSeesThem) {
  notifyrecv::Listener listener;
  const std::string seen = dir_ / "seen";
  const std::string show = hook("show", "echo hook >> " + log() + "\nfor a in \"$0\" \"$@\"; do echo \"arg=$a\"; done > " +
                                            seen + "\nenv >> " + seen + "\n");
  writeConfig("      - command: [" + show + ", --pool, \"web farm\", \"$(touch pwned)\"]\n");
  // systemctl is the daemon's child too.
  spit(dir_ / "bin/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + log() + "\nenv > " + (dir_ / "systemctl.env") +
                                   "\nexit 0\n");
  const std::vector<std::string> env{"NOTIFY_SOCKET=" + listener.address(), "WATCHDOG_USEC=60000000",
                                     "LISTEN_FDS=1", "LISTEN_PID=1", "JOURNAL_STREAM=8:1234",
                                     "QUORVALIN_CERT=/stale/inherited.crt"};
  Ran first = once(env);
  ASSERT_EQ(first.code, 0) << first.out;
  const std::string serial = svc_->activeSerial("web");
  std::string got = slurp(seen);
  EXPECT_THAT(got, HasSubstr("arg=" + show + "\narg=--pool\narg=web farm\narg=$(touch pwned)\n"));
  for (const std::string& want : std::vector<std::string>{"QUORVALIN_NAME=web\n", "QUORVALIN_ID=\n", "QUORVALIN_SERIAL=" + serial + "\n",
                                  "QUORVALIN_PREVIOUS_SERIAL=\n", "QUORVALIN_EVENT=updated\n",
                                  "QUORVALIN_FULL=" + out("web.pem") + "\n"}) {
    EXPECT_THAT(got, HasSubstr(want));
  }
  for (const char* banned : {"QUORVALIN_CERT=", "QUORVALIN_KEY=", "NOTIFY_SOCKET=", "WATCHDOG_", "LISTEN_",
                             "JOURNAL_STREAM=", kToken, kDSNKey}) {
    EXPECT_THAT(got, Not(HasSubstr(banned)));
  }
  EXPECT_FALSE(fs::exists(dir_ / "hooks/pwned"));
  const std::string tool = slurp(dir_ / "systemctl.env");
  for (const char* banned : {"NOTIFY_SOCKET=", "WATCHDOG_", "LISTEN_"}) EXPECT_THAT(tool, Not(HasSubstr(banned)));
  EXPECT_THAT(tool, HasSubstr("JOURNAL_STREAM=8:1234"));
  // After the unit's action, and recorded as done.
  EXPECT_EQ(actions(), "systemctl reload nginx.service\nhook\n");
  const nlohmann::json* ran = findRecord(first.recs, "hook ran");
  ASSERT_NE(ran, nullptr) << first.out;
  EXPECT_EQ((*ran)["level"], "INFO");
  EXPECT_EQ((*ran)["name"], "web");
  EXPECT_EQ((*ran)["hook"], show);
  EXPECT_TRUE((*ran).contains("duration"));
  EXPECT_EQ(recordedSerial("web"), serial);

  // The next rotation names the serial it replaced.
  const std::string next = svc_->rotate("web");
  Ran second = once(env);
  ASSERT_EQ(second.code, 0) << second.out;
  got = slurp(seen);
  EXPECT_THAT(got, HasSubstr("QUORVALIN_SERIAL=" + next + "\n"));
  EXPECT_THAT(got, HasSubstr("QUORVALIN_PREVIOUS_SERIAL=" + serial + "\n"));
}

// A hook that fails keeps the new serial from being recorded: the next run
// finds it still new, acts again and runs the hook again, until it succeeds.
TEST_F(Hooks, AFailedHookHoldsTheSerialUntilItSucceeds) {
  const std::string failing = dir_ / "fail";
  const std::string push =
      hook("push", "echo hook >> " + log() + "\nif [ -e " + failing + " ]; then echo 'pool busy'; exit 3; fi\n");
  writeConfig("      - command: [" + push + "]\n");
  spit(failing, "");
  Ran first = once();
  EXPECT_EQ(first.code, 1) << first.out;
  const nlohmann::json* err = findRecord(first.recs, "error");
  ASSERT_NE(err, nullptr) << first.out;
  EXPECT_EQ((*err)["level"], "ERROR");
  EXPECT_EQ((*err)["err"], "ssl \"web\": hook " + push + ": exit status 3");
  EXPECT_EQ((*err)["hook"], push);
  EXPECT_EQ((*err)["output"], "pool busy\n");
  const nlohmann::json* finished = findRecord(first.recs, "poll finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ((*finished)["failed"], 1);
  EXPECT_EQ((*finished)["updated"], 1);  // api
  EXPECT_EQ(recordedSerial("web"), "");
  EXPECT_EQ(recordedSerial("api-1"), svc_->activeSerial("api"));
  EXPECT_EQ(owedHooks(), "");  // an update owes through its serial
  EXPECT_TRUE(recv_->WaitForEvents(1, 5s));

  fs::remove(failing);
  fs::remove(log());
  Ran second = once();
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_NE(findRecord(second.recs, "hook ran"), nullptr);
  EXPECT_EQ(actions(), "systemctl reload nginx.service\nhook\n");
  EXPECT_EQ(recordedSerial("web"), svc_->activeSerial("web"));
}

// After a repair the serial stands, so the failed hook is what is owed: kept
// beside the state file, retried on every run until it succeeds, visible to
// status, metrics and plan, and dropped once no configuration names it.
TEST_F(Hooks, ARepairOwesItsHookAcrossRestarts) {
  const std::string failing = dir_ / "fail";
  const std::string push = hook("push", "echo \"hook $QUORVALIN_EVENT\" >> " + log() + "\n[ -e " + failing +
                                            " ] && exit 4\nexit 0\n");
  const std::string config = writeConfig("      - command: [" + push + ", --all]\n");
  ASSERT_EQ(once().code, 0);
  spit(failing, "");
  fs::remove(out("web.pem"));
  fs::remove(log());

  Ran repair = once();
  EXPECT_EQ(repair.code, 1) << repair.out;
  EXPECT_NE(findRecord(repair.recs, "repaired certificate files"), nullptr) << repair.out;
  EXPECT_EQ(actions(), "systemctl reload nginx.service\nhook repaired\n");
  EXPECT_EQ(owedHooks(), "quorvalin owed hooks 1\nweb\t" + push + "\t--all\n");
  EXPECT_EQ(recordedSerial("web"), svc_->activeSerial("web"));

  // Watched while owed; plan lists it without running it.
  Ran status = ctl({"status", "--config", config, "--state", state()});
  EXPECT_EQ(status.code, 2) << status.out;
  EXPECT_THAT(status.out, HasSubstr("QUORVALIN CRITICAL"));
  EXPECT_THAT(status.out, HasSubstr("hook " + push + " still owes its run after a repair"));
  const std::string prom = dir_ / "quorvalin.prom";
  Ran metrics = ctl({"metrics", "--config", config, "--state", state(), "--textfile", prom});
  ASSERT_EQ(metrics.code, 0) << metrics.out;
  EXPECT_THAT(slurp(prom), HasSubstr("quorvalin_hooks_owed{entry=\"web\",name=\"web\"} 1\n"));
  fs::remove(log());
  Ran plan = ctl({"plan", "--config", config, "--state", state(), "--detailed-exitcode"});
  EXPECT_EQ(plan.code, 2) << plan.out;
  EXPECT_THAT(plan.out, HasSubstr("repaired (owed)"));
  EXPECT_EQ(actions(), "");

  // A restart retries it, with the files already right.
  Ran retry = once();
  EXPECT_EQ(retry.code, 1) << retry.out;
  EXPECT_EQ(findRecord(retry.recs, "repaired certificate files"), nullptr);
  EXPECT_EQ(actions(), "hook repaired\n");
  EXPECT_NE(owedHooks(), "");
  const nlohmann::json* owing = findRecord(retry.recs, "poll finished");
  ASSERT_NE(owing, nullptr);
  EXPECT_EQ((*owing)["failed"], 1);
  EXPECT_EQ((*owing)["unchanged"], 1);  // api

  fs::remove(failing);
  Ran done = once();
  ASSERT_EQ(done.code, 0) << done.out;
  EXPECT_NE(findRecord(done.recs, "hook ran"), nullptr);
  EXPECT_EQ(owedHooks(), "");
  EXPECT_EQ(ctl({"status", "--config", config, "--state", state()}).code, 0);

  // Owed again, then no longer configured: owed to nobody.
  spit(failing, "");
  fs::remove(out("web.pem"));
  EXPECT_EQ(once().code, 1);
  ASSERT_NE(owedHooks(), "");
  writeConfig("");
  fs::remove(log());
  Ran dropped = once();
  EXPECT_EQ(dropped.code, 0) << dropped.out;
  EXPECT_EQ(owedHooks(), "");
  EXPECT_EQ(actions(), "");
}

// `on: updated` leaves a repair alone; the default runs for both.
TEST_F(Hooks, OnUpdatedSkipsARepair) {
  const std::string a = hook("a", "echo \"a $QUORVALIN_EVENT\" >> " + log() + "\n");
  const std::string b = hook("b", "echo \"b $QUORVALIN_EVENT\" >> " + log() + "\n");
  writeConfig("      - command: [" + a + "]\n      - command: [" + b + "]\n        on: updated\n");
  ASSERT_EQ(once().code, 0);
  EXPECT_EQ(actions(), "systemctl reload nginx.service\na updated\nb updated\n");
  fs::remove(log());
  // Only the mode differs: a repair that rewrites nothing runs no hook.
  fs::permissions(out("web.pem"), fs::perms(0644));
  ASSERT_EQ(once().code, 0);
  EXPECT_EQ(actions(), "");
  fs::remove(out("web.pem"));
  ASSERT_EQ(once().code, 0);
  EXPECT_EQ(actions(), "systemctl reload nginx.service\na repaired\n");
}

// A hook past its time-out is ended with its whole group, a helper that
// ignores SIGTERM included, and the poll goes on to the next hook.
TEST_F(Hooks, TimeOutsEndTheWholeGroupAndThePollGoesOn) {
  const std::string slow = hook("slow", "echo $$ > " + (dir_ / "slow.pid") + "\nexec sleep 100\n");
  const std::string forker =
      hook("forker", "(trap '' TERM; echo $(exec sh -c 'echo $PPID') > " + (dir_ / "helper.pid") +
                         "; while :; do sleep 0.1; done) &\ntrap '' TERM\nwhile :; do sleep 0.1; done\n");
  const std::string after = hook("after", "echo after >> " + log() + "\n");
  writeConfig("      - command: [" + slow + "]\n        timeout: 1s\n      - command: [" + forker +
                  "]\n        timeout: 1s\n",
              "      - command: [" + after + "]\n");
  auto c = start({"--once"});
  // Both time-outs, the grace of the second and slack for a loaded machine.
  const std::optional<int> status = c->Wait(20s);
  ASSERT_TRUE(status.has_value()) << c->Stdout();
  EXPECT_EQ(exitCode(status), 1);
  const auto recs = records(c->Stdout());
  std::vector<std::string> errs;
  for (const nlohmann::json* r : all(recs, "error")) errs.push_back((*r)["err"]);
  EXPECT_EQ(errs, (std::vector<std::string>{"ssl \"web\": hook " + slow + ": timed out after 1s",
                                             "ssl \"web\": hook " + forker + ": timed out after 1s"}));
  EXPECT_EQ(actions(), "systemctl reload nginx.service\nafter\n");
  EXPECT_FALSE(alive(slurp(dir_ / "slow.pid")));
  EXPECT_FALSE(alive(slurp(dir_ / "helper.pid"))) << "the helper that ignores SIGTERM survived";
}

// A stop while a hook runs ends the hook's group (SIGTERM, then SIGKILL) and
// the daemon within the grace, leaving no process of the hook behind.
TEST_F(Hooks, AStopEndsARunningHook) {
  const std::string pids = dir_ / "pids";
  const std::string defiant =
      hook("defiant", "trap '' TERM\n(trap '' TERM; while :; do sleep 0.1; done) &\necho $$ $! > " + pids +
                           "\nwhile :; do sleep 0.1; done\n");
  writeConfig("      - command: [" + defiant + "]\n        timeout: 1h\n");
  auto c = start({});
  for (int i = 0; i < 3000 && (!fs::exists(pids) || slurp(pids).find('\n') == std::string::npos); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string both = slurp(pids);
  ASSERT_FALSE(both.empty()) << c->Stdout();
  const auto started = std::chrono::steady_clock::now();
  c->Signal(SIGTERM);
  const std::optional<int> status = c->Wait(15s);
  ASSERT_TRUE(status.has_value()) << c->Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(exitCode(status), 0) << c->Stdout();
  const std::string leader = both.substr(0, both.find(' '));
  const std::string helper = both.substr(both.find(' ') + 1);
  EXPECT_FALSE(alive(leader));
  EXPECT_FALSE(alive(helper));
  // Stopped, not failed: no error, and the deploy is redone by the next run.
  EXPECT_EQ(findRecord(records(c->Stdout()), "error"), nullptr) << c->Stdout();
  EXPECT_EQ(recordedSerial("web"), "");
}

// The daemon's peak resident size in kB as a hook reads it from its parent.
long peakKB(const std::string& path) {
  const std::string text = slurp(path);
  return text.empty() ? -1 : std::stol(text);
}

// Megabytes of output are cut to their tail, and the record says how much
// went; the daemon's memory does not grow with them.
TEST_F(Hooks, ALoudHookKeepsTheTailOfItsOutput) {
  const std::string peak = "awk '/VmHWM/ {print $2}' /proc/$PPID/status > ";
  const std::string quiet = hook("quiet", peak + (dir_ / "before") + "\n");
  const std::string loud =
      hook("loud", "seq 1 1000000\necho the end >&2\n" + peak + (dir_ / "after") + "\nexit 1\n");
  writeConfig("      - command: [" + quiet + "]\n      - command: [" + loud + "]\n");
  Ran r = once();
  EXPECT_EQ(r.code, 1);
  const nlohmann::json* err = findRecord(r.recs, "error");
  ASSERT_NE(err, nullptr) << r.out.substr(0, 2000);
  const std::string output = (*err)["output"];
  EXPECT_EQ(output.size(), 8192u);
  EXPECT_TRUE(output.ends_with("999999\n1000000\nthe end\n")) << output.substr(output.size() - 40);
  // seq 1 1000000 prints 6888896 bytes.
  EXPECT_EQ(err->value("output_cut", 0), 6888896 + 8 - 8192);
  // 6.9 MB went through the daemon while the second hook ran.
  ASSERT_GT(peakKB(dir_ / "before"), 0);
  EXPECT_LT(peakKB(dir_ / "after") - peakKB(dir_ / "before"), 2048);
}

// A hook root must not run, or one that is not there, is not run, fails its
// deploy with a text that says what to change, and stays due.
TEST_F(Hooks, UnsafeAndMissingHooksAreNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "NOT TESTED: the daemon judges hooks as root only";
  const std::string marker = dir_ / "ran";
  const std::string open = hook("open", ": > " + marker + "\n", fs::perms(0775));
  const std::string missing = dir_ / "hooks/missing";
  writeConfig("      - command: [" + open + "]\n      - command: [" + missing + "]\n");
  Ran r = once();
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> errs;
  for (const nlohmann::json* e : all(r.recs, "error")) errs.push_back((*e)["err"]);
  EXPECT_EQ(errs, (std::vector<std::string>{
                      "ssl \"web\": hook " + open + ": hook " + open +
                          " is writable by group or others; run: chmod go-w " + open,
                      "ssl \"web\": hook " + missing + ": exec " + missing + ": no such file or directory"}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(recordedSerial("web"), "");

  Ran check = ctl({"check", "--config", dir_ / "quorvalin.yaml"});
  EXPECT_EQ(check.code, 1);
  EXPECT_THAT(check.out, HasSubstr("hook " + open + " is writable by group or others; run: chmod go-w " + open));
  EXPECT_THAT(check.out, HasSubstr("hook " + missing + ": no such file or directory"));
}

// A hook's run is no silence for the watchdog: the loop keeps pinging while
// it waits for the hook, where a 1.5 s hook would otherwise leave a gap past
// WatchdogSec=.
TEST_F(Hooks, TheWatchdogIsFedWhileAHookRuns) {
  notifyrecv::Listener listener;
  const std::string slow = hook("slow", "sleep 1.5\n");
  writeConfig("      - command: [" + slow + "]\n");
  auto c = start({}, {"NOTIFY_SOCKET=" + listener.address(), "WATCHDOG_USEC=300000"});
  std::vector<std::chrono::steady_clock::time_point> at;
  while (auto m = listener.Next(15s)) {
    at.push_back(std::chrono::steady_clock::now());
    if (m->starts_with("STATUS=")) break;
  }
  c->Signal(SIGTERM);
  ASSERT_EQ(exitCode(c->Wait()), 0) << c->Stdout();
  ASSERT_NE(findRecord(records(c->Stdout()), "hook ran"), nullptr) << c->Stdout();
  ASSERT_GE(at.size(), 2u);
  std::chrono::steady_clock::duration longest{};
  for (size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
  EXPECT_LT(longest, 1s) << "the longest silence, in ms: "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
}

// In loop mode a failed hook is retried by the next poll, and the serial is
// recorded once it succeeded.
TEST_F(Hooks, LoopModeRetriesAFailedHook) {
  const std::string tried = dir_ / "tried";
  const std::string flaky = hook("flaky", "if [ ! -e " + tried + " ]; then : > " + tried + "; exit 2; fi\n");
  writeConfig("      - command: [" + flaky + "]\n", "", "1s");
  auto c = start({});
  ASSERT_TRUE(c->WaitStdout(contains("\"msg\":\"hook ran\""), 30s)) << c->Stdout();
  c->Signal(SIGTERM);
  ASSERT_EQ(exitCode(c->Wait()), 0);
  const auto recs = records(c->Stdout());
  const nlohmann::json* err = findRecord(recs, "error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ((*err)["err"], "ssl \"web\": hook " + flaky + ": exit status 2");
  EXPECT_EQ(recordedSerial("web"), svc_->activeSerial("web"));
}

}  // namespace
}  // namespace quorvalin::e2e
