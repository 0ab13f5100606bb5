// The built daemon in loop mode taking a new configuration on SIGHUP, with a
// stand-in service manager's notification socket, against the built certsvc.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/state/owed.h"
#include "internal/state/owedhooks.h"
#include "internal/testing/notifyrecv/notifyrecv.h"
#include "internal/testing/pattern/pattern.h"
#include "internal/testing/sentryrecv/sentryrecv.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/certservice.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"

namespace quorvalin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a configuration of the test says.
struct Wanted {
  std::vector<std::string> names = {"web"};  // one entry each, its combined file out/NAME.pem
  std::string interval = "1h";
  std::string permissions = "0600";
  std::string extra = "";  // more top-level keys
  std::string apiExec = "";  // the exec list of the api entry
};

uint64_t monotonicUsec() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api"}, "agent-secret");
    // A systemctl that records each call, takes as many seconds as the file
    // "slow" says and fails for api.service while the file "fail-api" exists.
    const std::string path = dir_ / "bin/systemctl";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (dir_ / "calls.log") << "\n"
                        << "[ -f " << (dir_ / "slow") << " ] && sleep \"$(cat " << (dir_ / "slow") << ")\"\n"
                        << "case \"$*\" in *api.service*) [ -f " << (dir_ / "fail-api") << " ] && exit 1;; esac\n"
                        << "exit 0\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  std::string yaml(const Wanted& s) const {
    std::ostringstream y;
    y << "server:\n  base_url: " << svc_->URL() << "\n  agent_token: agent-secret\n  timeout: 30s\n"
      << "poll_interval: " << s.interval << "\n"
      << s.extra << "ssl:\n";
    for (const std::string& name : s.names) {
      y << "  - name: " << name << "\n    path:\n      full: " << out(name) << "\n"
        << "    access:\n      permissions: \"" << s.permissions << "\"\n"
        << "    service:\n      - name: " << name << ".service\n        action: restart\n";
      if (name == "api" && !s.apiExec.empty()) y << "    exec:\n" << s.apiExec;
    }
    return y.str();
  }
  // Replaces the configuration file by rename, as an editor or a deploy tool
  // does; the daemon reads it only when told to.
  void writeConfig(const std::string& text) const {
    tempdir::spit(dir_ / "next.yaml", text);
    fs::rename(dir_ / "next.yaml", config());
  }
  std::string config() const { return dir_ / "quorvalin.yaml"; }
  std::string out(const std::string& name) const { return dir_ / ("out/" + name + ".pem"); }
  std::string state() const { return dir_ / "state.json"; }

  std::unique_ptr<Child> start(const Wanted& s, const std::vector<std::string>& args = {}) {
    writeConfig(yaml(s));
    const char* path = getenv("PATH");
    std::vector<std::string> env = environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                                "SSL_CERT_FILE=" + svc_->CAPath().string(),
                                                "NOTIFY_SOCKET=" + listener_.address()});
    std::erase_if(env, [](const std::string& e) { return e.starts_with("WATCHDOG_"); });
    std::vector<std::string> argv{QUORVALIN_BIN, "--config", config(), "--state", state()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(Child::Options{argv, env, ""});
  }

  // Waits until standard output holds `n` records with message `msg`.
  static bool waitRecords(Child& child, const std::string& msg, size_t n, std::chrono::milliseconds timeout = 30s) {
    return child.WaitStdout([&](const std::string& out) { return countIn(out, msg) >= n; }, timeout);
  }
  static size_t count(const Child& child, const std::string& msg) { return countIn(child.Stdout(), msg); }
  static size_t countIn(const std::string& out, const std::string& msg) {
    // Only whole lines: the last one may still be on its way.
    const std::string whole = out.substr(0, out.rfind('\n') + 1);
    size_t n = 0;
    for (const std::string& m : messages(records(whole))) n += m == msg ? 1 : 0;
    return n;
  }
  // The first record with message `msg` after `skip` others of that message.
  static nlohmann::json record(const Child& child, const std::string& msg, size_t skip = 0) {
    for (const auto& r : records(child.Stdout())) {
      if (r.value("msg", "") == msg && skip-- == 0) return r;
    }
    return nullptr;
  }
  // The position of a record among all of them; -1 when absent.
  static int indexOf(const Child& child, const std::string& msg, size_t skip = 0) {
    std::vector<std::string> msgs = messages(records(child.Stdout()));
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i] == msg && skip-- == 0) return static_cast<int>(i);
    }
    return -1;
  }

  // Notifications until one starts with `prefix` (included); empty when none
  // comes within the timeout.
  std::vector<std::string> notificationsUntil(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> out;
    while (auto m = listener_.Next(timeout)) {
      out.push_back(*m);
      if (m->starts_with(prefix)) return out;
    }
    return {};
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(tempdir::slurp(dir_ / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t requestsFor(const std::string& name) const {
    const std::string log = svc_->RequestLog();
    const std::string needle = "GET /api/v1/cert/" + name;
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  static void stop(Child& child) {
    child.Signal(SIGTERM);
    EXPECT_EQ(exitCode(child.Wait(30s)), 0) << child.Stderr();
    EXPECT_EQ(child.Stderr(), "");
  }

  tempdir::TempDir dir_;
  std::unique_ptr<CertService> svc_;
  notifyrecv::Listener listener_;
};

// "polled N entries at HH:MM:SSZ: U updated, F failed; next poll at HH:MM:SSZ"
const std::string kPollLine =
    "polled [0-9]+ entr(y|ies) at ([0-9:]{8})Z: [0-9]+ updated, [0-9]+ failed; next poll at ([0-9:]{8})Z";

int secondsOfDay(const std::string& hms) {
  return std::stoi(hms.substr(0, 2)) * 3600 + std::stoi(hms.substr(3, 2)) * 60 + std::stoi(hms.substr(6, 2));
}

TEST_F(Reload, AnAddedEntryIsWrittenByAPollAtOnce) {
  auto child = start({});
  ASSERT_TRUE(waitRecords(*child, "poll finished", 1)) << child->Stdout() << child->Stderr();
  ASSERT_FALSE(notificationsUntil("STATUS=").empty());
  ASSERT_FALSE(fs::exists(out("api")));

  writeConfig(yaml({.names = {"web", "api"}}));
  const uint64_t before = monotonicUsec();
  child->Signal(SIGHUP);
  // The interval is an hour: only a poll right after the reload writes it.
  ASSERT_TRUE(waitRecords(*child, "poll finished", 2)) << child->Stdout();
  const uint64_t after = monotonicUsec();
  EXPECT_TRUE(fs::exists(out("api")));
  EXPECT_NE(tempdir::slurp(out("api")).find("BEGIN PRIVATE KEY"), std::string::npos);
  const nlohmann::json r = record(*child, "configuration reloaded");
  ASSERT_FALSE(r.is_null()) << child->Stdout();
  EXPECT_EQ(r["level"], "INFO");
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["removed"], 0);
  EXPECT_EQ(r["changed"], 0);
  EXPECT_LT(indexOf(*child, "configuration reloaded"), indexOf(*child, "poll finished", 1));
  EXPECT_EQ(calls(), (std::vector<std::string>{"restart web.service", "restart api.service"}));

  // RELOADING=1 with the monotonic clock as the reload starts, READY=1 when
  // it ended, then the status line of the poll on the new configuration.
  std::vector<std::string> msgs = notificationsUntil("STATUS=polled 2 entries");
  ASSERT_EQ(msgs.size(), 3u) << ::testing::PrintToString(msgs);
  auto usec = pattern::FullMatchGroups(msgs[0], "RELOADING=1\nMONOTONIC_USEC=([0-9]+)");
  ASSERT_TRUE(usec) << msgs[0];
  EXPECT_GE(std::stoull((*usec)[1]), before);
  EXPECT_LE(std::stoull((*usec)[1]), after);
  EXPECT_TRUE(msgs[1].starts_with("READY=1\nSTATUS=polled 1 entry")) << msgs[1];
  EXPECT_TRUE(pattern::FullMatch(msgs[2], "STATUS=" + kPollLine)) << msgs[2];
  stop(*child);
}

TEST_F(Reload, ARemovedEntryIsNoLongerAskedForAndItsOwedActionIsDropped) {
  // api.service owes an action, and its restart keeps failing; so does the
  // hook api owes.
  tempdir::spit(dir_ / "fail-api", "");
  ASSERT_TRUE(state::SaveOwed(state::OwedPath(state()), {"api.service"}));
  const state::OwedHook hook{"api", {"/bin/false"}};
  ASSERT_TRUE(state::SaveOwedHooks(state::OwedHooksPath(state()), {hook}));
  auto child = start({.names = {"web", "api"}, .apiExec = "      - command: [/bin/false]\n"});
  ASSERT_TRUE(waitRecords(*child, "poll finished", 1)) << child->Stdout() << child->Stderr();
  auto owed = state::LoadOwed(state::OwedPath(state()));
  ASSERT_TRUE(owed) << owed.error().text();
  ASSERT_EQ(*owed, state::Owed{"api.service"});
  auto owedHooks = state::LoadOwedHooks(state::OwedHooksPath(state()));
  ASSERT_TRUE(owedHooks) << owedHooks.error().text();
  ASSERT_EQ(*owedHooks, state::OwedHooks{hook}) << child->Stdout();
  const size_t asked = requestsFor("api");
  ASSERT_GT(asked, 0u);
  const size_t callsBefore = calls().size();

  writeConfig(yaml({.names = {"web"}}));
  child->Signal(SIGHUP);
  ASSERT_TRUE(waitRecords(*child, "poll finished", 2)) << child->Stdout();
  const nlohmann::json r = record(*child, "configuration reloaded");
  ASSERT_FALSE(r.is_null()) << child->Stdout();
  EXPECT_EQ(r["added"], 0);
  EXPECT_EQ(r["removed"], 1);
  EXPECT_EQ(r["changed"], 0);
  EXPECT_EQ(requestsFor("api"), asked);
  EXPECT_GT(requestsFor("web"), 1u);
  EXPECT_EQ(calls().size(), callsBefore) << ::testing::PrintToString(calls());
  owed = state::LoadOwed(state::OwedPath(state()));
  ASSERT_TRUE(owed) << owed.error().text();
  EXPECT_TRUE(owed->empty()) << ::testing::PrintToString(*owed);
  owedHooks = state::LoadOwedHooks(state::OwedHooksPath(state()));
  ASSERT_TRUE(owedHooks) << owedHooks.error().text();
  EXPECT_TRUE(owedHooks->empty());
  // Nothing of the second poll concerns api.
  EXPECT_EQ(record(*child, "poll finished", 1)["failed"], 0) << child->Stdout();
  stop(*child);
}

TEST_F(Reload, AChangedModeIsRepaired) {
  auto child = start({.permissions = "0600"});
  ASSERT_TRUE(waitRecords(*child, "poll finished", 1)) << child->Stdout() << child->Stderr();
  struct stat st {};
  ASSERT_EQ(::stat(out("web").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0600u);

  writeConfig(yaml({.permissions = "0640"}));
  child->Signal(SIGHUP);
  ASSERT_TRUE(waitRecords(*child, "poll finished", 2)) << child->Stdout();
  ASSERT_EQ(::stat(out("web").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const nlohmann::json r = record(*child, "configuration reloaded");
  ASSERT_FALSE(r.is_null()) << child->Stdout();
  EXPECT_EQ(r["added"], 0);
  EXPECT_EQ(r["removed"], 0);
  EXPECT_EQ(r["changed"], 1);
  stop(*child);
}

// A file the loader refuses, and the text of its refusal ("@" stands for the
// configuration's path).
struct BrokenCase {
  std::string label;
  std::string text;  // "" for the good file with the api entry added
  mode_t mode;
  std::string err;   // the loader's text
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.label; }
};

class BrokenReload : public Reload, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenReload, KeepsTheConfigurationInForceAndItsGrid) {
  const BrokenCase& c = GetParam();
  auto child = start({});
  ASSERT_TRUE(waitRecords(*child, "poll finished", 1)) << child->Stdout() << child->Stderr();
  std::vector<std::string> first = notificationsUntil("STATUS=");
  ASSERT_FALSE(first.empty());
  auto grid = pattern::FullMatchGroups(first.back(), "STATUS=" + kPollLine);
  ASSERT_TRUE(grid) << first.back();

  writeConfig(c.text.empty() ? yaml({.names = {"web", "api"}}) : c.text);
  ASSERT_EQ(::chmod(config().c_str(), c.mode), 0);
  child->Signal(SIGHUP);
  ASSERT_TRUE(waitRecords(*child, "reload failed", 1)) << child->Stdout();
  const nlohmann::json r = record(*child, "reload failed");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["level"], "ERROR");
  std::string want = c.err;
  for (size_t at = want.find('@'); at != std::string::npos; at = want.find('@')) {
    want.replace(at, 1, config());
  }
  EXPECT_EQ(r.value("err", ""), want);

  // READY=1 with the reason in the status line, and the next poll still due
  // when it was before.
  std::vector<std::string> msgs = notificationsUntil("READY=1");
  ASSERT_EQ(msgs.size(), 2u) << ::testing::PrintToString(msgs);
  EXPECT_TRUE(msgs[0].starts_with("RELOADING=1\nMONOTONIC_USEC=")) << msgs[0];
  const std::string status = msgs[1].substr(std::string("READY=1\nSTATUS=").size());
  ASSERT_TRUE(msgs[1].starts_with("READY=1\nSTATUS=reload failed: ")) << msgs[1];
  EXPECT_EQ(status.find('\n'), std::string::npos) << status;
  const std::string pollLine = status.substr(status.rfind("; polled ") + 2);
  auto kept = pattern::FullMatchGroups(pollLine, kPollLine);
  ASSERT_TRUE(kept) << status;
  EXPECT_EQ((*kept)[3], (*grid)[3]) << "the next poll moved";

  // The operator's check refuses the file too.
  Child check(Child::Options{{QUORVALINCTL_BIN, "check", "--config", config()}, environWith({}), ""});
  EXPECT_NE(exitCode(check.Wait(30s)), 0) << check.Stdout();

  // A good file then: what it adds is counted against the configuration that
  // stayed in force, and no poll ran between the two reloads.
  writeConfig(yaml({.names = {"web", "api"}}));
  child->Signal(SIGHUP);
  ASSERT_TRUE(waitRecords(*child, "configuration reloaded", 1)) << child->Stdout();
  ASSERT_TRUE(waitRecords(*child, "poll finished", 2)) << child->Stdout();
  const nlohmann::json good = record(*child, "configuration reloaded");
  EXPECT_EQ(good["added"], 1);
  EXPECT_EQ(good["removed"], 0);
  EXPECT_EQ(good["changed"], 0);
  EXPECT_LT(indexOf(*child, "configuration reloaded"), indexOf(*child, "poll finished", 1));
  EXPECT_TRUE(fs::exists(out("api")));
  msgs = notificationsUntil("STATUS=polled 2 entries");
  ASSERT_FALSE(msgs.empty());
  for (const std::string& m : msgs) EXPECT_EQ(m.find("reload failed"), std::string::npos) << m;
  stop(*child);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenReload,
    ::testing::Values(
        BrokenCase{"SyntaxError", "ssl: [\n", 0644, "yaml: line 2: did not find expected node content while parsing a flow node"},
        BrokenCase{"Invalid", "poll_interval: 1h\nssl:\n  - name: web\n", 0644,
                   "server.base_url is required\nssl[0].path: either full is set OR both cert and key are required"},
        // Root trusts no file that another user could have changed.
        BrokenCase{"WritableByOthers", "", 0646,
                   "config file @ is writable by group or others; run: chmod go-w @"}),
    [](const auto& info) { return info.param.label; });

TEST_F(Reload, AFailureStaysInTheStatusLineUntilAReloadWorks) {
  auto child = start({.interval = "1s"});
  ASSERT_FALSE(notificationsUntil("STATUS=polled").empty()) << child->Stdout() << child->Stderr();
  writeConfig("ssl: [\n");
  child->Signal(SIGHUP);
  ASSERT_FALSE(notificationsUntil("READY=1\nSTATUS=reload failed: ").empty()) << child->Stdout();
  // The polls that follow on the old grid keep saying it.
  std::vector<std::string> msgs = notificationsUntil("STATUS=");
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(pattern::FullMatch(msgs.back(), "STATUS=reload failed: yaml: line 2: did not find expected node content "
                                              "while parsing a flow node; " + kPollLine))
      << msgs.back();
  writeConfig(yaml({.interval = "1s"}));
  child->Signal(SIGHUP);
  ASSERT_FALSE(notificationsUntil("READY=1").empty());
  msgs = notificationsUntil("STATUS=");
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(pattern::FullMatch(msgs.back(), "STATUS=" + kPollLine)) << msgs.back();
  stop(*child);
}

// SIGHUPs while a poll runs: the poll runs to its end, then one reload.
class HangupDuringAPoll : public Reload, public ::testing::WithParamInterface<int> {};

TEST_P(HangupDuringAPoll, IsTakenOnceWhenThePollEnds) {
  tempdir::spit(dir_ / "slow", "1");
  auto child = start({.names = {"web", "api"}});
  // The first service command is running.
  for (int i = 0; i < 3000 && calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(calls().empty()) << child->Stdout() << child->Stderr();
  writeConfig(yaml({.names = {"web"}}));
  for (int i = 0; i < GetParam(); ++i) {
    child->Signal(SIGHUP);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waitRecords(*child, "poll finished", 2)) << child->Stdout();
  // Time for a second reload to show, were the signals not one request.
  std::this_thread::sleep_for(300ms);

  // Both service commands of the first poll ran to their end, then came the
  // reload, then the poll on the new configuration.
  const nlohmann::json first = record(*child, "poll finished");
  EXPECT_EQ(first["updated"], 2) << first.dump();
  EXPECT_EQ(first["failed"], 0) << first.dump();
  EXPECT_EQ(count(*child, "poll cancelled"), 0u);
  EXPECT_EQ(count(*child, "configuration reloaded"), 1u) << child->Stdout();
  EXPECT_LT(indexOf(*child, "poll finished"), indexOf(*child, "configuration reloaded"));
  EXPECT_LT(indexOf(*child, "configuration reloaded"), indexOf(*child, "poll finished", 1));
  EXPECT_EQ(calls(), (std::vector<std::string>{"restart api.service", "restart web.service"}));
  std::vector<std::string> msgs = listener_.Drain(200ms);
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](const std::string& m) { return m.starts_with("RELOADING=1"); }),
            1)
      << ::testing::PrintToString(msgs);
  stop(*child);
}

INSTANTIATE_TEST_SUITE_P(Signals, HangupDuringAPoll, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Signals"; });

TEST_F(Reload, ASentryChangeWaitsForARestart) {
  auto recv = sentryrecv::SentryReceiver::Start();
  ASSERT_TRUE(recv) << recv.error().text();
  auto child = start({});
  ASSERT_TRUE(waitRecords(*child, "poll finished", 1)) << child->Stdout() << child->Stderr();

  // The new file names a receiver and an entry the service does not know,
  // whose failure would be reported there were the DSN taken.
  writeConfig(yaml({.names = {"web", "missing"}, .extra = "sentry:\n  dsn: " + (*recv)->Dsn() + "\n  logs: false\n"}));
  child->Signal(SIGHUP);
  ASSERT_TRUE(waitRecords(*child, "poll finished", 2)) << child->Stdout();
  const nlohmann::json warn = record(*child, "configuration reloaded; restart to apply: sentry.dsn, sentry.logs");
  ASSERT_FALSE(warn.is_null()) << child->Stdout();
  EXPECT_EQ(warn["level"], "WARN");
  EXPECT_EQ(record(*child, "configuration reloaded")["added"], 1);
  const nlohmann::json failed = record(*child, "error");
  ASSERT_FALSE(failed.is_null()) << child->Stdout();
  EXPECT_EQ(failed["name"], "missing");
  // The stop flushes whatever reporting holds.
  stop(*child);
  EXPECT_TRUE((*recv)->Envelopes().empty());
}

TEST_F(Reload, ANewIntervalStartsANewGrid) {
  auto child = start({.interval = "1h"});
  ASSERT_TRUE(waitRecords(*child, "poll finished", 1)) << child->Stdout() << child->Stderr();
  ASSERT_FALSE(notificationsUntil("STATUS=").empty());

  writeConfig(yaml({.interval = "2s"}));
  child->Signal(SIGHUP);
  std::vector<std::string> msgs = notificationsUntil("STATUS=polled");
  ASSERT_FALSE(msgs.empty()) << child->Stdout();
  auto line = pattern::FullMatchGroups(msgs.back(), "STATUS=" + kPollLine);
  ASSERT_TRUE(line) << msgs.back();
  // The next poll is two seconds after this one ended (to the second, and a
  // slow poll under the sanitizers), not an hour.
  const int gap = (secondsOfDay((*line)[3]) - secondsOfDay((*line)[2]) + 86400) % 86400;
  EXPECT_GE(gap, 2);
  EXPECT_LE(gap, 5);
  // And it comes.
  EXPECT_TRUE(waitRecords(*child, "poll finished", 3, 10s)) << child->Stdout();
  stop(*child);
}

TEST_F(Reload, OnceModeSurvivesAHangup) {
  tempdir::spit(dir_ / "slow", "1");
  auto child = start({.names = {"web", "api"}}, {"--once"});
  for (int i = 0; i < 3000 && calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(calls().empty()) << child->Stdout() << child->Stderr();
  writeConfig(yaml({.names = {"web"}}));
  child->Signal(SIGHUP);
  EXPECT_EQ(exitCode(child->Wait(30s)), 0) << child->Stdout() << child->Stderr();
  EXPECT_EQ(child->Stderr(), "");
  EXPECT_TRUE(fs::exists(out("web")));
  EXPECT_TRUE(fs::exists(out("api")));
  EXPECT_EQ(calls().size(), 2u);
  for (const std::string& m : messages(records(child->Stdout()))) {
    EXPECT_EQ(m.find("reload"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace quorvalin::e2e
