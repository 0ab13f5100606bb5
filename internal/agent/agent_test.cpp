#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/drift.h"
#include "internal/agent/ownership.h"
#include "internal/agent/splay.h"
#include "internal/agent/ticks.h"
#include "internal/agent/testutil_test.h"
#include "internal/base/io.h"
#include "internal/base/replace.h"
#include "internal/base/version.h"
#include "internal/state/state.h"
#include "internal/state/written.h"
#include "internal/testing/certfake/certfake.h"
#include "internal/testing/netutil/netutil.h"
#include "internal/testing/systemctlfake/systemctlfake.h"

namespace quorvalin::agent {
namespace {

using testutil::kCert;
using testutil::kChain;
using testutil::kKey;
using testutil::Rec;
using testutil::record;

constexpr base::Level kInfo = base::kLevelInfo;
constexpr base::Level kWarn = base::kLevelWarn;
constexpr base::Level kError = base::kLevelError;

certfake::Summary activeSummary(const std::string& serial) {
  certfake::Summary s;
  s.serial = serial;
  s.active = true;
  return s;
}

config::SSLConfig entry(const std::string& name, const std::string& id, const std::string& full,
                        std::vector<std::pair<std::string, std::string>> services = {}) {
  config::SSLConfig e = testutil::fullEntry(name, id, full);
  for (auto& [svc, action] : services) {
    const std::string normalized = config::normalizeServiceAction(action);
    e.Service.push_back(config::Service{svc, normalized, config::parseServiceAction(normalized).value()});
  }
  return e;
}

// A whole agent against the in-test certificate service, with the recording
// systemctl first on PATH and the state file in a fresh directory.
class PollTest : public ::testing::Test {
 protected:
  certfake::Server server;
  testutil::TempDir dir;
  testutil::TempDir bin;
  systemctlfake::Fake systemctl{bin.path()};
  systemctlfake::PathGuard path{bin.path()};
  std::shared_ptr<testutil::RecordingHandler> logs = std::make_shared<testutil::RecordingHandler>();
  base::Context ctx;
  config::Config cfg;
  std::string statePath = dir / "state/state.json";
  std::unique_ptr<Agent> agent;
  std::vector<std::string> reported;  // the texts of the errors handed to the reporter

  void SetUp() override {
    cfg.Server.BaseURL = server.BaseURL();
    cfg.Server.Timeout.ns = 5'000'000'000;
    cfg.PollInterval.ns = 60'000'000'000;
  }
  void build() {
    agent = testutil::makeAgent(cfg, statePath, logs,
                                [this](const base::Error& err) { reported.push_back(err.text()); });
    ASSERT_NE(agent, nullptr);
  }
  std::string summaryURL(const std::string& name) const { return server.BaseURL() + "/api/v1/cert/" + name; }
};

TEST_F(PollTest, FirstDeploymentThenNothingChanged) {
  cfg.SSL = {
      entry("web", "prod", dir / "prod.pem", {{"nginx", "reload"}, {"alpha", "none"}}),
      entry("web", "stage", dir / "stage.pem", {{"nginx", "restart"}}),
      entry("api", "", dir / "api.pem", {{"Zeta", ""}, {"nginx", "reload_or_restart"}}),
  };
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  server.SetSummaries("api", {activeSummary("A1")});
  server.SetDetail("api", "A1", record("api", "A1"));
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();

  // Entries sharing a name share one summary and one record request.
  EXPECT_EQ(server.SummaryCount("web"), 1);
  EXPECT_EQ(server.SummaryCount("api"), 1);
  EXPECT_EQ(server.DetailCount("web", "S1"), 1);
  EXPECT_EQ(server.DetailCount("api", "A1"), 1);
  for (const char* f : {"prod.pem", "stage.pem", "api.pem"}) {
    EXPECT_EQ(testutil::slurp(dir / f), kCert + "\n" + kChain + "\n" + kKey + "\n") << f;
  }
  // One action per service, the strongest; services in byte order (capitals first).
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload Zeta", "restart nginx"}));
  EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{
                                   {kInfo, "updated certificate files", {"name=web", "id=prod", "serial=S1"}},
                                   {kInfo, "updated certificate files", {"name=web", "id=stage", "serial=S1"}},
                                   {kInfo, "updated certificate files", {"name=api", "id=", "serial=A1"}},
                                   {kInfo, "service action", {"service=Zeta", "action=reload_or_restart"}},
                                   {kInfo, "service action skipped", {"service=alpha", "action=none"}},
                                   {kInfo, "service action", {"service=nginx", "action=restart"}},
                                   {kInfo, "state saved", {"state_file=" + statePath}},
                               }));
  EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{{"unchanged=0", "updated=3", "repaired=0", "failed=0", "owed=0"}}));
  EXPECT_EQ(logs->records().back().msg, "poll finished");
  EXPECT_EQ(testutil::slurp(statePath),
            "{\n  \"serial_by_name\": {\n    \"api\": \"A1\",\n    \"prod\": \"S1\",\n    \"stage\": \"S1\"\n  }\n}\n");

  // Nothing changed: no record fetched, no file, service or state touched.
  const struct stat stateBefore = testutil::statOf(statePath);
  logs->clear();
  systemctl.ClearCalls();
  st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(server.SummaryCount("web"), 2);
  EXPECT_EQ(server.SummaryCount("api"), 2);
  EXPECT_EQ(server.DetailCount("web", "S1"), 1);
  EXPECT_EQ(server.DetailCount("api", "A1"), 1);
  EXPECT_TRUE(systemctl.Calls().empty());
  EXPECT_TRUE(logs->infoAndUp().empty());
  EXPECT_EQ(logs->records().size(), 4u);  // the three "no change" records and the counts
  EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{{"unchanged=3", "updated=0", "repaired=0", "failed=0", "owed=0"}}));
  const struct stat stateAfter = testutil::statOf(statePath);
  EXPECT_EQ(stateAfter.st_ino, stateBefore.st_ino);
  EXPECT_EQ(stateAfter.st_mtim.tv_nsec, stateBefore.st_mtim.tv_nsec);
}

TEST_F(PollTest, FailedEntriesHoldBackTheirServices) {
  cfg.SSL = {
      entry("a", "", dir / "a.pem", {{"nginx", "reload"}, {"db", "reload"}, {"quiet", "none"}}),
      entry("b", "", dir / "b.pem", {{"nginx", ""}, {"bonly", "restart"}, {"quiet", "none"}}),
      entry("c", "prod", dir / "c.pem", {{"nginx", "reload"}, {"cache", "reload"}}),
      entry("d", "", dir / "d.pem", {{"cache", "restart"}}),
  };
  server.SetSummaries("a", {activeSummary("A1")});
  server.SetDetail("a", "A1", record("a", "A1"));
  // b: no answer at all (404); c: nothing active.
  server.SetSummaries("c", {});
  server.SetSummaries("d", {activeSummary("D1")});
  server.SetDetail("d", "D1", record("d", "D1"));
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());

  const std::string errB = "ssl \"b\": GET " + summaryURL("b") + ": status=404 body=\"no such certificate\"";
  const std::string errC = "ssl \"c:prod\": no active certificate found from /api/v1/cert/c";
  const std::string errCache =
      "service \"cache\": action \"restart\" skipped because dependent ssl updates failed: c:prod";
  const std::string errNginx =
      "service \"nginx\": action \"reload\" skipped because dependent ssl updates failed: b, c:prod";
  const std::string errQuiet = "service \"quiet\": action \"none\" skipped because dependent ssl updates failed: b";
  EXPECT_EQ(st.error().text(), errB + "\n" + errC + "\n" + errCache + "\n" + errNginx + "\n" + errQuiet);
  ASSERT_EQ(st.error().errors().size(), 5u);
  ASSERT_NE(st.error().errors()[0].cause(), nullptr);
  EXPECT_EQ(st.error().errors()[0].cause()->text(), "GET " + summaryURL("b") + ": status=404 body=\"no such certificate\"");

  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload db"});
  EXPECT_EQ(logs->infoAndUp(),
            (std::vector<Rec>{
                {kInfo, "updated certificate files", {"name=a", "id=", "serial=A1"}},
                {kError, "error", {"err=" + errB, "name=b", "id="}},
                {kError, "error", {"err=" + errC, "name=c", "id=prod"}},
                {kInfo, "updated certificate files", {"name=d", "id=", "serial=D1"}},
                {kError, "error", {"err=" + errCache, "service=cache", "action=restart"}},
                {kInfo, "service action", {"service=db", "action=reload"}},
                {kError, "error", {"err=" + errNginx, "service=nginx", "action=reload"}},
                {kError, "error", {"err=" + errQuiet, "service=quiet", "action=none"}},
            }));
  // b and c failed; a and d wrote their files, but their services were held
  // back, so their new serials did not stand.
  EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{{"unchanged=0", "updated=0", "repaired=0", "failed=4", "owed=0"}}));
  // a and d name held-back services: their serials stay unrecorded, so the
  // next poll queues those services again.
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{}));
  EXPECT_FALSE(testutil::exists(statePath));

  // Each capture is also handed to the reporter, with the error's text.
  EXPECT_EQ(reported, (std::vector<std::string>{errB, errC, errCache, errNginx, errQuiet}));
}

TEST_F(PollTest, FailedActionDoesNotStopThePhase) {
  cfg.SSL = {entry("web", "", dir / "web.pem", {{"beta", "restart"}, {"alpha", "reload"}})};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  systemctl.Fail("reload alpha", 1, "Job for alpha.service failed.\n");
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string err = R"(systemctl [reload alpha] failed: exit status 1 (output="Job for alpha.service failed.\n"))";
  EXPECT_EQ(st.error().text(), err);
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload alpha", "restart beta"}));
  EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{
                                   {kInfo, "updated certificate files", {"name=web", "id=", "serial=S1"}},
                                   {kInfo, "service action", {"service=alpha", "action=reload"}},
                                   {kError, "error", {"err=" + err, "service=alpha", "action=reload"}},
                                   {kInfo, "service action", {"service=beta", "action=restart"}},
                               }));
  EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{{"unchanged=0", "updated=0", "repaired=0", "failed=1", "owed=0"}}));
  // The failed action leaves the serial unrecorded ...
  EXPECT_TRUE(agent->st().SerialByName.empty());
  EXPECT_FALSE(testutil::exists(statePath));

  // ... so every later poll acts again until the action succeeds; then the
  // serial is recorded and the polls fall quiet.
  for (int i = 0; i < 2; ++i) {
    systemctl.ClearCalls();
    logs->clear();
    if (i == 1) systemctl.ClearRules();
    auto again = agent->PollOnce(ctx);
    EXPECT_EQ(again.has_value(), i == 1) << i;
    EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload alpha", "restart beta"})) << i;
    EXPECT_EQ(logs->infoAndUp().front(),
              (Rec{kInfo, "serial updated but files already match", {"name=web", "id=", "serial=S1"}}));
  }
  EXPECT_EQ(agent->st().Get("web").first, "S1");
  EXPECT_EQ(logs->infoAndUp().back(), (Rec{kInfo, "state saved", {"state_file=" + statePath}}));
  systemctl.ClearCalls();
  logs->clear();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_TRUE(systemctl.Calls().empty());
  EXPECT_TRUE(logs->infoAndUp().empty());
}

// Two entries under one state key (an id used twice, which check refuses but
// the daemon still runs): each records its serial over the other's, and when
// both their actions fail the key must end where it started, not at the
// serial of the first.
TEST_F(PollTest, FailedActionsUndoASharedKeyToWhereItStarted) {
  cfg.SSL = {entry("a", "shared", dir / "a.pem", {{"alpha", "reload"}}),
             entry("b", "shared", dir / "b.pem", {{"beta", "reload"}})};
  server.SetSummaries("a", {activeSummary("A1")});
  server.SetDetail("a", "A1", record("a", "A1"));
  server.SetSummaries("b", {activeSummary("B1")});
  server.SetDetail("b", "B1", record("b", "B1"));
  systemctl.Fail("reload alpha", 1, "");
  systemctl.Fail("reload beta", 1, "");
  build();

  ASSERT_FALSE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload alpha", "reload beta"}));
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{}));
  EXPECT_FALSE(testutil::exists(statePath));
}

// Files that already hold the new serial's bytes are what a run killed between
// replacing them and acting on the services leaves behind: the action it never
// ran is run now.
TEST_F(PollTest, MatchingFilesUnderANewSerialStillActOnTheServices) {
  cfg.SSL = {entry("web", "", dir / "web.pem", {{"nginx", "restart"}})};
  testutil::spit(dir / "web.pem", kCert + "\n" + kChain + "\n" + kKey + "\n");
  server.SetSummaries("web", {activeSummary("S2")});
  server.SetDetail("web", "S2", record("web", "S2"));
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"restart nginx"}));
  EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{
                                   {kInfo, "serial updated but files already match", {"name=web", "id=", "serial=S2"}},
                                   {kInfo, "service action", {"service=nginx", "action=restart"}},
                                   {kInfo, "state saved", {"state_file=" + statePath}},
                               }));
  EXPECT_EQ(testutil::slurp(statePath), "{\n  \"serial_by_name\": {\n    \"web\": \"S2\"\n  }\n}\n");
}

// Drift on the host is repaired on the next poll, with the serial unchanged:
// the bytes from the record of the recorded serial, the mode and owner in
// place, the services only when bytes were written.
TEST_F(PollTest, DriftedFilesAreRepaired) {
  const std::string certPath = dir / "web.crt";
  const std::string keyPath = dir / "web.key";
  const std::string certBytes = kCert + "\n" + kChain + "\n";
  const std::string keyBytes = kKey + "\n";
  struct Case {
    std::string label;
    std::function<void()> drift;
    std::string files;  // the "files" attribute of the repair record
    std::vector<std::string> calls;
    int details;  // record requests of the repairing poll
  };
  const std::vector<Case> cases = {
      {"deleted key", [&] { ASSERT_EQ(::unlink(keyPath.c_str()), 0); }, keyPath + " (missing)",
       {"reload nginx"}, 1},
      {"changed certificate", [&] { testutil::spit(certPath, "tampered\n"); }, certPath + " (content)",
       {"reload nginx"}, 1},
      {"key readable by all", [&] { ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0); }, keyPath + " (mode)", {}, 0},
      // Same size, same inode: only the modification time tells (set apart
      // from the write's, which a coarse clock could give both).
      {"same-size edit in place", [&] {
         const struct stat before = testutil::statOf(certPath);
         std::string other = certBytes;
         other[30] = other[30] == 'A' ? 'B' : 'A';
         base::Fd fd(::open(certPath.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_GE(fd.get(), 0);
         ASSERT_EQ(::pwrite(fd.get(), other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         const struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 7, before.st_mtim.tv_nsec}};
         ASSERT_EQ(::futimens(fd.get(), times), 0);
       }, certPath + " (content)", {"reload nginx"}, 1},
      {"both", [&] {
         ASSERT_EQ(::unlink(certPath.c_str()), 0);
         ASSERT_EQ(::chmod(keyPath.c_str(), 0640), 0);
       }, certPath + " (missing); " + keyPath + " (mode)", {"reload nginx"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::TempDir fresh;
    statePath = fresh / "state.json";
    config::SSLConfig e = testutil::splitEntry("web", "", certPath, keyPath);
    e.Service.push_back(config::Service{"nginx", "reload", config::ServiceAction::reload});
    cfg.SSL = {e};
    server.SetSummaries("web", {activeSummary("S1")});
    server.SetDetail("web", "S1", record("web", "S1"));
    ::unlink(certPath.c_str());
    ::unlink(keyPath.c_str());
    build();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    const int before = server.DetailCount("web", "S1");

    c.drift();
    systemctl.ClearCalls();
    logs->clear();
    auto st = agent->PollOnce(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(testutil::slurp(certPath), certBytes);
    EXPECT_EQ(testutil::slurp(keyPath), keyBytes);
    EXPECT_EQ(testutil::modeOf(certPath), 0644u);
    EXPECT_EQ(testutil::modeOf(keyPath), 0600u);
    EXPECT_EQ(systemctl.Calls(), c.calls);
    EXPECT_EQ(server.DetailCount("web", "S1") - before, c.details);
    ASSERT_FALSE(logs->infoAndUp().empty());
    EXPECT_EQ(logs->infoAndUp().front(),
              (Rec{kInfo, "repaired certificate files", {"name=web", "id=", "serial=S1", "files=" + c.files}}));
    EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{{"unchanged=0", "updated=0", "repaired=1", "failed=0", "owed=0"}}));

    // Repaired once: the next poll is silent and asks for no record.
    logs->clear();
    systemctl.ClearCalls();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    EXPECT_TRUE(logs->infoAndUp().empty());
    EXPECT_TRUE(systemctl.Calls().empty());
    EXPECT_EQ(server.DetailCount("web", "S1") - before, c.details);
  }
}

// Only the nine permission bits reach a file, through the writer and the
// settle step alike, and the drift check wants the same: the next poll is
// silent instead of repairing the mode for ever.
TEST_F(PollTest, OnlyThePermissionBitsReachTheFiles) {
  struct Case {
    uint32_t permissions;
    uint32_t cert, key;
  };
  const std::vector<Case> cases = {
      {04755, 0755, 0755}, {02640, 0640, 0640}, {037777777777, 0777, 0777}, {0, 0644, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permissions);
    testutil::TempDir fresh;
    statePath = fresh / "state.json";
    config::SSLConfig e = testutil::splitEntry("web", "", fresh / "web.crt", fresh / "web.key");
    e.Access.Permissions.Mode = c.permissions;
    cfg.SSL = {e};
    server.SetSummaries("web", {activeSummary("S1")});
    server.SetDetail("web", "S1", record("web", "S1"));
    build();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    EXPECT_EQ(testutil::modeOf(fresh / "web.crt"), c.cert);
    EXPECT_EQ(testutil::modeOf(fresh / "web.key"), c.key);
    logs->clear();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    EXPECT_TRUE(logs->infoAndUp().empty());
  }
}

// What changes nothing that matters is no drift: a poll after it is silent,
// asks for no record and acts on nothing, and the record follows the file so
// the next poll needs one stat again.
TEST_F(PollTest, ChangesThatAreNoDriftStaySilent) {
  const std::string certPath = dir / "web.crt";
  const std::string keyPath = dir / "web.key";
  struct Case {
    std::string label;
    std::string owner, group;  // access of the entry
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"touched", "", "", [&] {
         const struct stat st = testutil::statOf(certPath);
         const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 9, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, certPath.c_str(), times, 0), 0);
       }},
      // A link is followed for its bytes, and its target's mode is not ours.
      {"link to the same bytes under another mode", "", "", [&] {
         const std::string target = dir / "elsewhere.key";
         testutil::spit(target, testutil::slurp(keyPath));
         ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
         ASSERT_EQ(::unlink(keyPath.c_str()), 0);
         ASSERT_EQ(::symlink(target.c_str(), keyPath.c_str()), 0);
       }},
      // An owner and a group of different numbers: each compared with its own.
      {"owner and group apart", "0", "4242", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.group.empty() && ::geteuid() != 0) continue;  // giving a file a group needs root
    testutil::TempDir fresh;
    statePath = fresh / "state.json";
    config::SSLConfig e = testutil::splitEntry("web", "", certPath, keyPath);
    e.Access.Owner = c.owner;
    e.Access.Group = c.group;
    e.Service.push_back(config::Service{"nginx", "reload", config::ServiceAction::reload});
    cfg.SSL = {e};
    server.SetSummaries("web", {activeSummary("S1")});
    server.SetDetail("web", "S1", record("web", "S1"));
    ::unlink(certPath.c_str());
    ::unlink(keyPath.c_str());
    build();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    const int before = server.DetailCount("web", "S1");

    c.change();
    systemctl.ClearCalls();
    logs->clear();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    EXPECT_TRUE(logs->infoAndUp().empty());
    EXPECT_TRUE(systemctl.Calls().empty());
    EXPECT_EQ(server.DetailCount("web", "S1"), before);
    auto rec = state::LoadWritten(statePath + ".written");
    ASSERT_TRUE(rec.has_value()) << rec.error().text();
    for (const std::string& p : {certPath, keyPath}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(rec->Files.at(p).Ino, st.st_ino) << p;
      EXPECT_EQ(rec->Files.at(p).MtimeNs, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec) << p;
    }
  }
}

// The mode and owner repair goes through the file itself, never through a
// link put in its place: the link's target keeps its mode.
TEST(ApplyAttrsTest, NeverFollowsALink) {
  testutil::TempDir dir;
  const std::string target = dir / "target";
  const std::string link = dir / "link";
  testutil::spit(target, "bytes");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto st = applyAttrs(link, WantedAttrs{0600, std::nullopt, std::nullopt});
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(testutil::modeOf(target), 0644u);
  st = applyAttrs(target, WantedAttrs{0600, std::nullopt, std::nullopt});
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(testutil::modeOf(target), 0600u);
}

// The record of written files is the daemon's own cache: lost, corrupt or
// written before it kept the byte settings, it costs one record request per
// entry, the files in place compared with that record. Files that hold the
// right bytes are left alone and no service acts; the next poll asks nothing.
TEST_F(PollTest, LostOrCorruptRecordCostsOneRequest) {
  cfg.SSL = {entry("web", "", dir / "web.pem", {{"nginx", "reload"}})};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  const std::string recordPath = statePath + ".written";
  const std::string good = testutil::slurp(recordPath);
  const std::string settingsLine = "settings full " + (dir / "web.pem") + "\n";
  ASSERT_NE(good.find(settingsLine), std::string::npos);
  std::string previous = good;
  previous.replace(0, previous.find('\n'), "quorvalin written files 1");
  previous.erase(previous.find(settingsLine), settingsLine.size());
  {
    // Nor did it keep the change time: drop the field after the modification time.
    const size_t line = previous.find('\n') + 1;
    size_t at = line;
    for (int field = 0; field < 8; ++field) at = previous.find(' ', at) + 1;
    previous.erase(at, previous.find(' ', at) + 1 - at);
  }

  struct Case {
    std::string label;
    std::string bytes;  // empty: the record is deleted
    std::vector<Rec> want;
  };
  const std::vector<Case> cases = {
      {"lost", "", {}},
      {"corrupt", "{\"files\": [1]}",
       {Rec{kWarn,
            "record of written files unreadable, rebuilding it",
            {"err=decode written-files record " + recordPath + ": not a written-files record",
             "state_file=" + statePath}}}},
      {"previous layout", previous, {}},
  };
  int details = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.bytes.empty()) {
      ASSERT_EQ(::unlink(recordPath.c_str()), 0);
    } else {
      testutil::spit(recordPath, c.bytes);
    }
    agent.reset();
    logs->clear();
    systemctl.ClearCalls();
    const auto modified = testutil::statOf(dir / "web.pem").st_mtim;
    build();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    EXPECT_EQ(server.DetailCount("web", "S1"), ++details);
    EXPECT_TRUE(systemctl.Calls().empty());
    EXPECT_EQ(testutil::statOf(dir / "web.pem").st_mtim.tv_nsec, modified.tv_nsec);
    EXPECT_EQ(logs->infoAndUp(), c.want);
    EXPECT_EQ(testutil::slurp(recordPath), good);

    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    EXPECT_EQ(server.DetailCount("web", "S1"), details);
  }
}

// A lost record must not bake in what stands at a target: another
// certificate put there is found by the comparison with the current serial's
// record, replaced, and the services act.
TEST_F(PollTest, LostRecordWithAWrongCertificateIsRepaired) {
  cfg.SSL = {entry("web", "", dir / "web.pem", {{"nginx", "reload"}})};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  const std::string want = testutil::slurp(dir / "web.pem");

  agent.reset();
  ASSERT_EQ(::unlink((statePath + ".written").c_str()), 0);
  testutil::spit(dir / "web.pem", kChain + "\n" + kCert + "\n" + kKey + "\n");
  logs->clear();
  systemctl.ClearCalls();
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(testutil::slurp(dir / "web.pem"), want);
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload nginx"}));
  EXPECT_EQ(logs->infoAndUp().front(), (Rec{kInfo, "repaired certificate files",
                                            {"name=web", "id=", "serial=S1", "files=" + (dir / "web.pem") + " (content)"}}));
  EXPECT_EQ(agent->lastPoll().updated, 1u);
}

// A change of the settings that decide the bytes (here key_first) is applied
// at the next start, without waiting for a rotation: one record request, the
// file written again, the services acted on; then the polls fall quiet.
TEST_F(PollTest, ChangedKeyFirstIsApplied) {
  config::SSLConfig e = entry("web", "", dir / "web.pem", {{"nginx", "reload"}});
  cfg.SSL = {e};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());

  agent.reset();
  e.KeyFirst = true;
  cfg.SSL = {e};
  logs->clear();
  systemctl.ClearCalls();
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(testutil::slurp(dir / "web.pem"), kKey + "\n" + kCert + "\n" + kChain + "\n");
  EXPECT_EQ(server.DetailCount("web", "S1"), 2);
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload nginx"}));
  EXPECT_NE(testutil::slurp(statePath + ".written").find("settings full,key_first " + (dir / "web.pem") + "\n"),
            std::string::npos);

  systemctl.ClearCalls();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(server.DetailCount("web", "S1"), 2);
  EXPECT_TRUE(systemctl.Calls().empty());
}

// An action a repair owes is kept beside the state file and retried on every
// poll, across restarts, until it succeeds: whether the reload failed or was
// held back by another entry that failed. Until then the entry counts as
// failed, never as updated.
TEST_F(PollTest, RepairsOwedActionIsRetriedAfterARestart) {
  struct Case {
    std::string label;
    std::function<void()> block;
    std::function<void()> unblock;
  };
  const std::vector<Case> cases = {
      {"reload fails", [&] { systemctl.Fail("reload nginx", 1, "Job failed"); }, [&] { systemctl.ClearRules(); }},
      {"held back", [&] { server.SetSummaries("api", {}); }, [&] { server.SetSummaries("api", {activeSummary("A1")}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::TempDir fresh;
    statePath = fresh / "state.json";
    systemctl.ClearRules();
    cfg.SSL = {entry("web", "", fresh / "web.pem", {{"nginx", "reload"}}),
               entry("api", "", fresh / "api.pem", {{"nginx", "reload"}})};
    server.SetSummaries("web", {activeSummary("S1")});
    server.SetDetail("web", "S1", record("web", "S1"));
    server.SetSummaries("api", {activeSummary("A1")});
    server.SetDetail("api", "A1", record("api", "A1"));
    build();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());

    ASSERT_EQ(::unlink((fresh / "web.pem").c_str()), 0);
    c.block();
    systemctl.ClearCalls();
    EXPECT_FALSE(agent->PollOnce(ctx).has_value());
    EXPECT_TRUE(testutil::exists(fresh / "web.pem"));
    EXPECT_EQ(agent->lastPoll().updated, 0u);
    EXPECT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\nnginx\n");

    // Still blocked after a restart: owed, and tried again where it can run.
    agent.reset();
    build();
    systemctl.ClearCalls();
    EXPECT_FALSE(agent->PollOnce(ctx).has_value());
    EXPECT_EQ(agent->lastPoll().updated, 0u);
    EXPECT_GE(agent->lastPoll().failed, 1u);
    EXPECT_EQ(systemctl.Calls().size(), c.label == "held back" ? 0u : 1u);

    agent.reset();
    c.unblock();
    build();
    systemctl.ClearCalls();
    auto st = agent->PollOnce(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload nginx"}));
    EXPECT_EQ(agent->lastPoll().failed, 0u);
    EXPECT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\n");

    systemctl.ClearCalls();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    EXPECT_TRUE(systemctl.Calls().empty());
  }
}

// The reload a repair makes owed is on disk while it runs: a daemon killed
// during the reload finds the files right at its next start and must still
// know the reload is owed. The unit's stand-in reads the note as it is called.
TEST_F(PollTest, RepairsOwedActionIsOnDiskWhileItRuns) {
  cfg.SSL = {entry("web", "", dir / "web.pem", {{"nginx", "reload"}})};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());

  const std::string seen = bin / "owed-at-reload";
  systemctl.Run("reload nginx", "cat '" + statePath + ".owed' > '" + seen + "' 2>&1");
  ASSERT_EQ(::unlink((dir / "web.pem").c_str()), 0);
  systemctl.ClearCalls();
  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(testutil::slurp(seen), "quorvalin owed actions 1\nnginx\n");
  // Acted on, it is owed no more.
  EXPECT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\n");
}

// A new path in the configuration is written at the next start, with no
// rotation; an existing file at an unchanged path keeps its bytes.
TEST_F(PollTest, NewPathIsWrittenAtTheNextStart) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());

  agent.reset();
  cfg.SSL = {entry("web", "", dir / "moved/web.pem")};
  logs->clear();
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(testutil::slurp(dir / "moved/web.pem"), testutil::slurp(dir / "web.pem"));
  EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{{kInfo,
                                                  "repaired certificate files",
                                                  {"name=web", "id=", "serial=S1",
                                                   "files=" + (dir / "moved/web.pem") + " (new path)"}}}));
}

// A changed access.group or mode reaches files whose bytes are equal, at the
// next start, through the file itself and without a reload.
TEST_F(PollTest, ChangedAccessIsAppliedToEqualContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a file's group";
  config::SSLConfig e = entry("web", "", dir / "web.pem", {{"nginx", "reload"}});
  cfg.SSL = {e};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  const auto modified = testutil::statOf(dir / "web.pem").st_mtim;

  agent.reset();
  e.Access.Group = "4242";
  e.Access.Permissions.Mode = 0640;
  cfg.SSL = {e};
  systemctl.ClearCalls();
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  struct stat st = testutil::statOf(dir / "web.pem");
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, modified.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, modified.tv_nsec);
  EXPECT_TRUE(systemctl.Calls().empty());
  EXPECT_EQ(server.DetailCount("web", "S1"), 1);
}

// A link at a target is followed for its content and never given a mode or
// owner.
TEST_F(PollTest, LinkedTargetKeepsItsTargetsMode) {
  testutil::spit(dir / "real.pem", "old\n");
  ASSERT_EQ(::chmod((dir / "real.pem").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "real.pem").c_str(), (dir / "web.pem").c_str()), 0);
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  testutil::spit(dir / "real.pem", kCert + "\n" + kChain + "\n" + kKey + "\n");
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(testutil::modeOf(dir / "real.pem"), 0644u);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "web.pem").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PollTest, TheFirstOfTwoActiveElementsIsDeployed) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  const std::string laterKey = "-----BEGIN PRIVATE KEY-----\nTEFURVI=\n-----END PRIVATE KEY-----";
  server.SetSummaries("web", {activeSummary("S1"), activeSummary("S2")});
  server.SetDetail("web", "S1", record("web", "S1"));
  server.SetDetail("web", "S2", record("web", "S2", laterKey));
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(testutil::slurp(dir / "web.pem"), kCert + "\n" + kChain + "\n" + kKey + "\n");
  EXPECT_EQ(testutil::slurp(statePath), "{\n  \"serial_by_name\": {\n    \"web\": \"S1\"\n  }\n}\n");
  EXPECT_EQ(server.DetailCount("web", "S2"), 0);
}

// A new serial whose files cannot be written is no update: the entry keeps
// the serial it had, counts as failed, acts on no service, and the next poll
// tries again.
TEST_F(PollTest, FailedWriteKeepsTheOldSerialAndCountsAsFailed) {
  const std::string path = dir / "web.pem";
  cfg.SSL = {entry("web", "", path, {{"nginx", "reload"}})};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  const std::string stateS1 = testutil::slurp(statePath);

  const std::string laterKey = "-----BEGIN PRIVATE KEY-----\nTEFURVI=\n-----END PRIVATE KEY-----";
  server.SetSummaries("web", {activeSummary("S2")});
  server.SetDetail("web", "S2", record("web", "S2", laterKey));
  // A folder where the file goes: no rename can replace it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  systemctl.ClearCalls();
  logs->clear();
  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string err = st.error().text();
  EXPECT_EQ(err.rfind("ssl \"web\": rename temp -> " + path + ": rename " + (dir / ".tmp-qvl-"), 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(" " + path + ": is a directory")) << err;
  EXPECT_TRUE(systemctl.Calls().empty());
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"web", "S1"}}));
  EXPECT_EQ(testutil::slurp(statePath), stateS1);
  EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{
                                    {"unchanged=0", "updated=0", "repaired=0", "failed=1", "owed=0"}}));
  EXPECT_EQ(agent->lastPoll().updated, 0u);
  EXPECT_EQ(agent->lastPoll().failed, 1u);

  ASSERT_EQ(::rmdir(path.c_str()), 0);
  systemctl.ClearCalls();
  st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(testutil::slurp(path), kCert + "\n" + kChain + "\n" + laterKey + "\n");
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(testutil::slurp(statePath), "{\n  \"serial_by_name\": {\n    \"web\": \"S2\"\n  }\n}\n");
}

// The record of written files keeps each file's change time as the file has
// it, whatever its modification time says: with both right, an unchanged
// poll knows a file by one stat.
TEST_F(PollTest, TheRecordKeepsTheChangeTimeOfEachFile) {
  const std::string path = dir / "web.pem";
  cfg.SSL = {entry("web", "", path)};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  // The right bytes already in place, with a modification time years back:
  // the poll keeps the file and records it as it is.
  testutil::spit(path, kCert + "\n" + kChain + "\n" + kKey + "\n");
  const struct timespec old[2] = {{978'307'200, 0}, {978'307'200, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  const ino_t ino = testutil::statOf(path).st_ino;

  auto written = state::LoadWritten(state::WrittenPath(statePath));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  ASSERT_EQ(written->Files.count(path), 1u);
  const state::WrittenFile& rec = written->Files.at(path);
  const struct stat st = testutil::statOf(path);
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(rec.MtimeNs, 978'307'200'000'000'123);
  EXPECT_EQ(rec.CtimeNs, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
  EXPECT_NE(rec.CtimeNs, rec.MtimeNs);
}

TEST_F(PollTest, FailedSaveIsReportedAndNotRetriedWithoutNewSerial) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  // A directory where the state file should go makes the final rename fail.
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(statePath.c_str(), 0755), 0);

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string saveErr = "rename temp state -> " + statePath + ": ";
  ASSERT_EQ(st.error().text().rfind("save state: " + saveErr, 0), 0u) << st.error().text();
  const std::string cause = st.error().text().substr(std::string("save state: ").size());
  EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{
                                   {kInfo, "updated certificate files", {"name=web", "id=", "serial=S1"}},
                                   {kError, "error", {"err=" + cause, "state_file=" + statePath}},
                               }));

  // The serial stays recorded in memory, so the next poll has nothing to save.
  logs->clear();
  st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(logs->infoAndUp().empty());
}

// With the state folder gone from under it (a file in its place), neither the
// state nor the record of written files can be saved: one error record for
// both, and an unchanged poll after it tries nothing.
TEST_F(PollTest, FailedSaveOfStateAndRecordIsOneErrorOnce) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  testutil::spit(dir / "state", "not a folder");

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string cause = "mkdir state dir " + (dir / "state") + ": mkdir " + (dir / "state") + ": not a directory";
  EXPECT_EQ(st.error().text(), "save state: " + cause);
  EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{
                                   {kInfo, "updated certificate files", {"name=web", "id=", "serial=S1"}},
                                   {kError, "error", {"err=" + cause, "state_file=" + statePath}},
                               }));

  logs->clear();
  for (int poll = 0; poll < 2; ++poll) {
    st = agent->PollOnce(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(logs->infoAndUp().empty());
  }
}

// The record alone failing (a folder where it goes) reads the same way.
TEST_F(PollTest, FailedSaveOfTheRecordAloneIsOneSaveStateError) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(state::WrittenPath(statePath).c_str(), 0755), 0);

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string prefix = "save state: save written-files record: rename temp state -> " +
                             state::WrittenPath(statePath) + ": ";
  ASSERT_EQ(st.error().text().rfind(prefix, 0), 0u) << st.error().text();
  const std::string cause = st.error().text().substr(std::string("save state: ").size());
  EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{
                                   {kInfo, "updated certificate files", {"name=web", "id=", "serial=S1"}},
                                   {kInfo, "state saved", {"state_file=" + statePath}},
                                   {kError, "error", {"err=" + cause, "state_file=" + statePath}},
                               }));
  logs->clear();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_TRUE(logs->infoAndUp().empty());
}

// Other bytes of the same size written in place, with the modification time
// put back as touch -r does: the change time gives them away.
TEST_F(PollTest, BytesChangedUnderARestoredModificationTimeAreRepaired) {
  cfg.SSL = {entry("web", "", dir / "web.pem", {{"nginx", "reload"}})};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  const std::string path = dir / "web.pem";
  const std::string good = testutil::slurp(path);
  const struct stat before = testutil::statOf(path);

  std::string other = good;
  other[other.size() / 2] ^= 0x20;
  {
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::pwrite(fd.get(), other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
  }
  const struct stat tampered = testutil::statOf(path);
  ASSERT_EQ(tampered.st_ino, before.st_ino);
  ASSERT_EQ(tampered.st_size, before.st_size);
  ASSERT_EQ(tampered.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  logs->clear();
  systemctl.ClearCalls();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(testutil::slurp(path), good);
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(logs->infoAndUp(),
            (std::vector<Rec>{
                {kInfo, "repaired certificate files", {"name=web", "id=", "serial=S1", "files=" + path + " (content)"}},
                {kInfo, "service action", {"service=nginx", "action=reload"}},
            }));
}

// An owner that does not resolve leaves the files' ownership unchecked: the
// entry fails with the lookup error on every poll, files in place or not, and
// never writes; once the name resolves again the entry is unchanged.
TEST_F(PollTest, UnresolvableOwnerFailsTheEntryOnEveryPoll) {
  config::SSLConfig e = entry("web", "", dir / "web.pem");
  cfg.SSL = {e};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  auto me = currentUser();
  ASSERT_TRUE(me.has_value()) << me.error().text();

  agent.reset();
  e.Access.Owner = "no-such-user-quorvalin";
  cfg.SSL = {e};
  build();
  auto lookup = resolveOwnership(e.Access.Owner, "");
  ASSERT_FALSE(lookup.has_value());
  const std::string err = "ssl \"web\": " + lookup.error().text();
  auto failsTwice = [&](const char* what) {
    for (int poll = 0; poll < 2; ++poll) {
      logs->clear();
      auto st = agent->PollOnce(ctx);
      ASSERT_FALSE(st.has_value()) << what;
      EXPECT_EQ(st.error().text(), err) << what;
      EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{{kError, "error", {"err=" + err, "name=web", "id="}}})) << what;
      EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{
                                        {"unchanged=0", "updated=0", "repaired=0", "failed=1", "owed=0"}}))
          << what;
    }
  };
  failsTwice("files in place");
  EXPECT_EQ(server.DetailCount("web", "S1"), 1);

  ASSERT_EQ(::unlink((dir / "web.pem").c_str()), 0);
  failsTwice("file deleted");
  EXPECT_FALSE(std::filesystem::exists(dir / "web.pem"));

  // The name resolves again (the directory service is back): the same agent
  // puts the file back.
  base::Replace back(lookupUser, [&](const std::string&) -> base::Result<UserEntry> { return *me; });
  logs->clear();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(testutil::slurp(dir / "web.pem"), kCert + "\n" + kChain + "\n" + kKey + "\n");
  EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{
                                    {"unchanged=0", "updated=0", "repaired=1", "failed=0", "owed=0"}}));
}

TEST_F(PollTest, NewReportsTheClientBeforeTheState) {
  testutil::spit(dir / "empty.json", "");
  struct Case {
    std::string baseURL, statePath, err;
  };
  const std::vector<Case> cases = {
      {"ftp://example.com", dir / "empty.json", "base_url must start with http:// or https:// (got \"ftp\")"},
      {"http:///path", dir / "missing.json", "base_url must include a host"},
  };
  for (const Case& c : cases) {
    config::Config bad = cfg;
    bad.Server.BaseURL = c.baseURL;
    auto a = New(bad, nullptr, c.statePath);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), c.err);
  }
  auto a = New(cfg, nullptr, dir / "empty.json");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text().rfind("decode state file " + dir / "empty.json" + ": ", 0), 0u) << a.error().text();
  EXPECT_TRUE(base::is(a.error(), base::Code::kEOF));

  // A missing state file is an empty state.
  a = New(cfg, nullptr, dir / "missing.json");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_TRUE((*a)->st().SerialByName.empty());
}

// A run killed in the middle of a write leaves temporary files, some holding
// private keys. The next start removes exactly those: its own names, regular
// files only, in the folders of the targets and of the state file.
TEST(LeftoverTest, StartRemovesOnlyOurTemporaryFiles) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "certs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "keys").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  const std::vector<std::string> removed = {dir / "certs/.tmp-qvl-1234", dir / "keys/.tmp-qvl-0",
                                            dir / "state/.tmp-state-987"};
  for (const std::string& p : removed) testutil::spit(p, "-----BEGIN PRIVATE KEY-----");
  const std::string linked = dir / "elsewhere/secret";
  testutil::spit(linked, "not ours");
  const std::vector<std::string> kept = {
      dir / "certs/.tmp-qvl-", dir / "certs/.tmp-qvl-12a", dir / "certs/.tmp-qvl-12.pem",
      dir / "certs/tmp-qvl-5", dir / "certs/.tmp-state-5",  // a state name beside the certificates
      dir / "state/.tmp-qvl-6",                               // a certificate name beside the state
      dir / "elsewhere/.tmp-qvl-7",                           // no target lives there
      dir / "certs/web.pem"};
  for (const std::string& p : kept) testutil::spit(p, "x");
  ASSERT_EQ(::symlink(linked.c_str(), (dir / "certs/.tmp-qvl-42").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "certs/.tmp-qvl-43").c_str(), 0755), 0);

  config::Config cfg;
  cfg.SSL = {testutil::fullEntry("web", "", dir / "certs/web.pem"),
             testutil::splitEntry("api", "", dir / "certs/api.crt", dir / "keys/api.key")};
  auto logs = std::make_shared<testutil::RecordingHandler>();
  auto agent = testutil::makeAgent(cfg, dir / "state/state.json", logs);
  ASSERT_NE(agent, nullptr);

  std::vector<Rec> want;
  for (const std::string& p : {removed[0], removed[1], removed[2]}) {
    want.push_back({base::kLevelInfo, "removed leftover temporary file", {"path=" + p}});
  }
  EXPECT_EQ(logs->records(), want);
  for (const std::string& p : removed) EXPECT_FALSE(testutil::exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(testutil::exists(p)) << p;
  EXPECT_EQ(testutil::slurp(linked), "not ours");
  struct stat st{};
  EXPECT_EQ(::lstat((dir / "certs/.tmp-qvl-42").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(testutil::exists(dir / "certs/.tmp-qvl-43"));
}

// A clock that only moves when told: waiting jumps to the deadline, and the
// certificate service moves it forward while a poll "takes time".
struct FakeClock {
  std::mutex mu;
  ClockTime now = ClockTime{} + std::chrono::hours(1000);
  std::vector<ClockTime> pollStarts;
  std::vector<ClockTime> waits;
  size_t maxWaits = 0;
  std::vector<std::chrono::seconds> pollLength;  // by poll number; 0 when absent

  ClockTime get() {
    std::lock_guard<std::mutex> lock(mu);
    return now;
  }
  void onSummaryRequest() {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = pollStarts.size();
    pollStarts.push_back(now);
    if (n < pollLength.size()) now += pollLength[n];
  }
  bool waitUntil(const base::Context& ctx, ClockTime deadline) {
    std::lock_guard<std::mutex> lock(mu);
    waits.push_back(deadline);
    if (waits.size() >= maxWaits) {
      ctx.Cancel();
      return true;
    }
    if (deadline > now) now = deadline;
    return false;
  }
};

TEST_F(PollTest, RunKeepsAFixedGridWithOneCatchUpPoll) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};  // the service has no answer: every poll fails
  build();

  FakeClock clock;
  using std::chrono::seconds;
  clock.pollLength = {seconds(10), seconds(150)};  // the second poll overruns 2.5 periods
  clock.maxWaits = 3;
  const ClockTime t0 = clock.now;
  server.OnRequest([&](const certfake::Request&) { clock.onSummaryRequest(); });
  base::Replace nowGuard(clockOps.now, [&] { return clock.get(); });
  base::Replace waitGuard(clockOps.waitUntil,
                          [&](const base::Context& c, ClockTime deadline) { return clock.waitUntil(c, deadline); });

  auto st = agent->Run(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_TRUE(base::is(st.error(), base::Code::kCanceled));

  // First poll at 0 ending at 10s: the grid is 70s, 130s, 190s, 250s, 310s...
  // The poll at 70s ends at 220s: the ticks at 130s and 190s collapse into one
  // catch-up poll at once, then the grid resumes at 250s.
  auto at = [&](int s) { return t0 + seconds(s); };
  EXPECT_EQ(clock.pollStarts, (std::vector<ClockTime>{at(0), at(70), at(220), at(250)}));
  EXPECT_EQ(clock.waits, (std::vector<ClockTime>{at(70), at(250), at(310)}));

  const std::string pollErr = "ssl \"web\": GET " + summaryURL("web") + ": status=404 body=\"no such certificate\"";
  std::vector<Rec> want = {{kInfo, "starting quorvalin", {"poll_interval=1m0s", "state_file=" + statePath, "version=" + std::string(base::kVersion)}}};
  for (int i = 0; i < 4; ++i) {
    want.push_back({kError, "error", {"err=" + pollErr, "name=web", "id="}});
    want.push_back({kError, "poll failed", {"err=" + pollErr}});
  }
  EXPECT_EQ(logs->infoAndUp(), want);
}

// With poll_splay the first poll still runs at once; the grid moves by the
// host's phase, and an overrun still gives one catch-up poll.
TEST_F(PollTest, RunShiftsTheGridByTheHostPhase) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  cfg.PollSplay.ns = cfg.PollInterval.ns;
  build();

  const std::string machineID = "4f1c2a9e8b7d4c6a9e0f1b2c3d4e5f60";
  base::Replace idGuard(readMachineID, [&]() -> base::Result<std::string> { return machineID + "\n"; });
  const std::chrono::nanoseconds phase = pollPhase(machineID, statePath, cfg.PollSplay.value());
  ASSERT_GT(phase.count(), 0);  // a phase of 0 would not tell the grids apart

  FakeClock clock;
  using std::chrono::seconds;
  clock.pollLength = {seconds(10), seconds(150)};
  clock.maxWaits = 3;
  const ClockTime t0 = clock.now;
  server.OnRequest([&](const certfake::Request&) { clock.onSummaryRequest(); });
  base::Replace nowGuard(clockOps.now, [&] { return clock.get(); });
  base::Replace waitGuard(clockOps.waitUntil,
                          [&](const base::Context& c, ClockTime deadline) { return clock.waitUntil(c, deadline); });

  auto st = agent->Run(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::is(st.error(), base::Code::kCanceled));

  // The first poll ends at 10s; the second comes at 10s + phase + 60s, lasts
  // until 220s + phase and so covers two grid points, which collapse into one
  // catch-up poll; then the shifted grid resumes.
  auto at = [&](int s) { return t0 + seconds(s); };
  EXPECT_EQ(clock.pollStarts, (std::vector<ClockTime>{at(0), at(70) + phase, at(220) + phase, at(250) + phase}));
  EXPECT_EQ(clock.waits, (std::vector<ClockTime>{at(70) + phase, at(250) + phase, at(310) + phase}));
}

// A restart that finds everything in place has nothing urgent to do: with
// poll_splay its first poll waits for the host's phase, and the grid runs on
// from there. Anything to do, or no splay, and the first poll runs at once.
TEST_F(PollTest, FirstPollWaitsForThePhaseOnlyWhenNothingIsMissing) {
  const std::string machineID = "4f1c2a9e8b7d4c6a9e0f1b2c3d4e5f60";
  base::Replace idGuard(readMachineID, [&]() -> base::Result<std::string> { return machineID + "\n"; });
  struct Case {
    std::string label;
    std::function<void()> change;  // after a first run put everything in place
    bool splay = true;
    bool waits = false;
  };
  const std::vector<Case> cases = {
      {"everything in place", [] {}, true, true},
      {"no splay", [] {}, false, false},
      {"no state file", [&] { ASSERT_EQ(::unlink(statePath.c_str()), 0); }, true, false},
      {"a file missing", [&] { ASSERT_EQ(::unlink((dir / "api.pem").c_str()), 0); }, true, false},
      {"a file drifted", [&] { ASSERT_EQ(::chmod((dir / "api.pem").c_str(), 0644), 0); }, true, false},
      {"a new entry", [&] { cfg.SSL.push_back(entry("new", "", dir / "new.pem")); }, true, false},
      {"the record of written files lost", [&] { ASSERT_EQ(::unlink((statePath + ".written").c_str()), 0); }, true,
       false},
      {"an action owed", [&] { testutil::spit(statePath + ".owed", "quorvalin owed actions 1\nnginx\n"); }, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::TempDir fresh;
    statePath = fresh / "state.json";
    cfg.SSL = {entry("web", "", dir / "web.pem"), entry("api", "", dir / "api.pem")};
    cfg.PollSplay.ns = c.splay ? cfg.PollInterval.ns : 0;
    for (const char* name : {"web", "api", "new"}) {
      server.SetSummaries(name, {activeSummary("S1")});
      server.SetDetail(name, "S1", record(name, "S1"));
    }
    ::unlink((dir / "web.pem").c_str());
    ::unlink((dir / "api.pem").c_str());
    build();
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
    c.change();
    build();  // the restart
    const std::chrono::nanoseconds phase = pollPhase(machineID, statePath, cfg.PollSplay.value());
    if (c.splay) {
      ASSERT_GT(phase.count(), 0);
    }

    FakeClock clock;
    clock.maxWaits = c.waits ? 2 : 1;
    const ClockTime t0 = clock.now;
    std::vector<ClockTime> polls;
    server.OnRequest([&](const certfake::Request& r) {
      if (r.path == "/api/v1/cert/web") polls.push_back(clock.get());
    });
    base::Replace nowGuard(clockOps.now, [&] { return clock.get(); });
    base::Replace waitGuard(clockOps.waitUntil,
                            [&](const base::Context& cx, ClockTime deadline) { return clock.waitUntil(cx, deadline); });
    base::Context runCtx;
    auto st = agent->Run(runCtx);
    ASSERT_FALSE(st.has_value());
    server.OnRequest(nullptr);
    const auto period = std::chrono::nanoseconds(cfg.PollInterval.ns);
    if (c.waits) {
      EXPECT_EQ(clock.waits, (std::vector<ClockTime>{t0 + phase, t0 + phase + period}));
      EXPECT_EQ(polls, std::vector<ClockTime>{t0 + phase});
    } else {
      EXPECT_EQ(polls, std::vector<ClockTime>{t0});
      ASSERT_EQ(clock.waits.size(), 1u);
      EXPECT_EQ(clock.waits[0], t0 + phase + period);
    }
  }
}

TEST_F(PollTest, CancellationDuringAPollEndsRun) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  cfg.PollInterval.ns = 3600'000'000'000;
  build();

  // The stop arrives while the first poll's request is in flight; the real
  // clock then has an hour to wait, which the cancellation cuts short.
  server.OnRequest([&](const certfake::Request&) { ctx.Cancel(); });
  auto st = agent->Run(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");

  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(testutil::exists(dir / "web.pem"));
  EXPECT_FALSE(testutil::exists(statePath));
  // Wherever the stop lands (the summary request in flight, its answer being
  // read, or the record request never sent), the request it cut short is no
  // failure: one INFO record says what was left, and nothing is an error.
  EXPECT_EQ(logs->infoAndUp(), (std::vector<Rec>{
                                   {kInfo, "starting quorvalin", {"poll_interval=1h0m0s", "state_file=" + statePath, "version=" + std::string(base::kVersion)}},
                                   {kInfo, "poll cancelled", {"entries_left=1"}},
                               }));
  EXPECT_TRUE(logs->pollCounts().empty());
}

// The loop asks for the current user before its first poll, so that the
// answer is kept with the start-up state; a lookup that fails there still
// ends nothing: the poll runs and fails the entry that needs the user with the
// lookup's own error, as it would have asked it itself, while an entry that
// names both owner and group deploys.
TEST_F(PollTest, RunWithAnUnknownCurrentUserStillPolls) {
  int asked = 0;
  base::Replace failing(currentUser, [&]() -> base::Result<UserEntry> {
    ++asked;
    return base::fail("user: unknown userid 9");
  });
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  config::SSLConfig named = entry("named", "", dir / "named.pem");
  named.Access.Owner = uid;
  named.Access.Group = gid;
  cfg.SSL = {entry("web", "", dir / "web.pem"), named};
  for (const char* name : {"web", "named"}) {
    server.SetSummaries(name, {activeSummary("S1")});
    server.SetDetail(name, "S1", record(name, "S1"));
  }
  cfg.PollInterval.ns = 3600'000'000'000;
  build();
  int polls = 0;
  agent->setPolled([&](const PollSummary&) {
    ++polls;
    ctx.Cancel();
  });

  auto st = agent->Run(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(polls, 1);
  EXPECT_GE(asked, 1);
  EXPECT_FALSE(testutil::exists(dir / "web.pem"));
  EXPECT_TRUE(testutil::exists(dir / "named.pem"));
  auto own = resolveOwnership("", "");
  ASSERT_FALSE(own.has_value());
  const std::string err = "ssl \"web\": " + own.error().text();
  EXPECT_EQ(own.error().text(), "current user: user: unknown userid 9");
  std::vector<Rec> errors;
  for (const Rec& r : logs->infoAndUp()) {
    if (r.level == kError) errors.push_back(r);
  }
  EXPECT_EQ(errors, (std::vector<Rec>{{kError, "error", {"err=" + err, "name=web", "id="}},
                                      {kError, "poll failed", {"err=" + err}}}));
}

// A stop that arrives once the state file is in place, while the record of
// written files is saved, finds a poll that did everything: it finishes as
// such, and the loop ends at its next wait.
TEST_F(PollTest, StopAfterTheStateWasSavedFinishesThePoll) {
  cfg.SSL = {entry("web", "", dir / "web.pem", {{"nginx", "reload"}})};
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  cfg.PollInterval.ns = 3600'000'000'000;
  build();
  base::Replace rename(state::renameFile, [&](const std::string& from, const std::string& to) {
    auto st = fsatomic::osRenameFile(from, to);
    if (to == state::WrittenPath(statePath)) ctx.Cancel();
    return st;
  });
  auto st = agent->Run(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(testutil::slurp(statePath), "{\n  \"serial_by_name\": {\n    \"web\": \"S1\"\n  }\n}\n");
  EXPECT_EQ(logs->records().back().msg, "poll finished");
  EXPECT_EQ(logs->pollCounts(), (std::vector<std::vector<std::string>>{
                                    {"unchanged=0", "updated=1", "repaired=0", "failed=0", "owed=0"}}));
  for (const Rec& r : logs->records()) EXPECT_NE(r.msg, "poll cancelled");
}

// A slow answer (bounded by server.timeout) keeps the watchdog fed, at most
// once per slice; without a slice the request calls nothing.
TEST_F(PollTest, ASlowRequestShowsProgressEverySlice) {
  cfg.SSL = {entry("web", "", dir / "web.pem"), entry("mail", "", dir / "mail.pem")};
  server.SetSummaries("web", {});
  server.SetSummaries("mail", {});
  server.OnRequest([](const certfake::Request& r) {
    if (r.path.ends_with("/web")) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  });
  // One request after the other, and both names fetched side by side before
  // the entries: the slow one feeds the watchdog either way.
  for (auto [sliced, parallel] : {std::pair{true, 1}, std::pair{false, 1}, std::pair{true, 8}, std::pair{false, 8}}) {
    SCOPED_TRACE(fmt::format("{} parallel={}", sliced ? "sliced" : "no slice", parallel));
    cfg.Server.Parallel = parallel;
    build();
    std::vector<std::chrono::steady_clock::time_point> pings;
    agent->setProgress([&] { pings.push_back(std::chrono::steady_clock::now()); },
                       sliced ? std::chrono::milliseconds(200) : std::chrono::nanoseconds(0));
    (void)agent->PollOnce(ctx);
    if (!sliced) {
      EXPECT_EQ(pings.size(), 2u);  // before each entry only
      continue;
    }
    // Sequentially the slow request comes after the first entry's sign; side
    // by side, before both entries' signs, which follow at once.
    const size_t first = parallel == 1 ? 1 : 0;
    const size_t last = parallel == 1 ? pings.size() - 1 : pings.size() - 2;
    ASSERT_GE(last - first, 3u);
    for (size_t i = first + 1; i < last; ++i) {
      EXPECT_GE(pings[i] - pings[i - 1], std::chrono::milliseconds(200)) << i;
    }
  }
}

// A reload that changes server.parallel builds the client again, through the
// one factory: side by side, a service that refuses connections has the later
// requests of the poll cut short; one after the other, none.
TEST_F(PollTest, AReloadAppliesServerParallel) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(netutil::closedLoopbackPort());
  cfg.Server.BaseURL = refused;
  cfg.Server.Parallel = 1;
  cfg.SSL = {entry("a", "", dir / "a.pem"), entry("b", "", dir / "b.pem"), entry("c", "", dir / "c.pem")};
  build();
  auto sequential = agent->PollOnce(ctx);
  ASSERT_FALSE(sequential.has_value());
  EXPECT_EQ(sequential.error().text().find("not sent"), std::string::npos) << sequential.error().text();

  config::Config next = cfg;
  next.Server.Parallel = 2;
  ASSERT_TRUE(agent->Reconfigure(next).has_value());
  auto sideBySide = agent->PollOnce(ctx);
  ASSERT_FALSE(sideBySide.has_value());
  EXPECT_NE(sideBySide.error().text().find("ssl \"c\": GET " + refused +
                                           "/api/v1/cert/c: not sent: the certificate service failed earlier in "
                                           "this poll: Failed to connect"),
            std::string::npos)
      << sideBySide.error().text();
}

TEST_F(PollTest, ProgressBeforeEachEntryAndEachServiceActionAndTheCounts) {
  cfg.SSL = {
      entry("web", "prod", dir / "prod.pem", {{"nginx", "reload"}, {"quiet", "none"}}),
      entry("web", "stage", dir / "stage.pem", {{"cache", "restart"}}),
      entry("gone", "", dir / "gone.pem"),
  };
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  // The requests one after the other, between the signs of progress.
  cfg.Server.Parallel = 1;
  build();

  // What had happened at each sign of progress: requests made, commands run.
  std::vector<std::pair<size_t, size_t>> seen;
  agent->setProgress([&] { seen.emplace_back(server.Requests().size(), systemctl.Calls().size()); });
  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());

  // Before each entry (the second shares the first one's answers), then before
  // each command: none before the skipped action "none".
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {2, 0}, {2, 0}, {3, 0}, {3, 1}}));
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"restart cache", "reload nginx"}));
  const PollSummary& sum = agent->lastPoll();
  EXPECT_EQ(sum.entries, 3u);
  EXPECT_EQ(sum.updated, 2u);
  EXPECT_EQ(sum.failed, 1u);
  EXPECT_FALSE(sum.next.has_value());

  // The counts are the last poll's, not a running total.
  seen.clear();
  (void)agent->PollOnce(ctx);
  EXPECT_EQ(agent->lastPoll().updated, 0u);
  EXPECT_EQ(agent->lastPoll().failed, 1u);
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(PollTest, RunReportsEveryPollAndShowsProgressWhileWaiting) {
  cfg.SSL = {entry("web", "", dir / "web.pem")};
  cfg.Server.Parallel = 1;
  server.SetSummaries("web", {activeSummary("S1")});
  server.SetDetail("web", "S1", record("web", "S1"));
  build();

  FakeClock clock;
  using std::chrono::seconds;
  clock.pollLength = {seconds(10)};
  clock.maxWaits = 5;
  const ClockTime t0 = clock.now;
  auto at = [&](int s) { return t0 + seconds(s); };
  server.OnRequest([&](const certfake::Request& r) {
    if (r.path.ends_with("/web")) clock.onSummaryRequest();
  });
  base::Replace nowGuard(clockOps.now, [&] { return clock.get(); });
  base::Replace waitGuard(clockOps.waitUntil,
                          [&](const base::Context& c, ClockTime deadline) { return clock.waitUntil(c, deadline); });

  std::vector<ClockTime> progress;
  std::vector<PollSummary> polls;
  agent->setProgress([&] { progress.push_back(clock.get()); }, seconds(25));
  agent->setPolled([&](const PollSummary& s) { polls.push_back(s); });
  ASSERT_FALSE(agent->Run(ctx).has_value());

  // The grid stays 70s, 130s, ...; the waits between are cut into 25s slices,
  // with a sign of progress at the start of each.
  EXPECT_EQ(clock.waits, (std::vector<ClockTime>{at(35), at(60), at(70), at(95), at(120)}));
  EXPECT_EQ(clock.pollStarts, (std::vector<ClockTime>{at(0), at(70)}));
  EXPECT_EQ(progress, (std::vector<ClockTime>{at(0), at(10), at(35), at(60), at(70), at(70), at(95)}));
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].next, at(70));
  EXPECT_EQ(polls[0].updated, 1u);
  EXPECT_EQ(polls[1].next, at(130));
  EXPECT_EQ(polls[1].updated, 0u);
  EXPECT_EQ(polls[1].entries, 1u);
}

}  // namespace
}  // namespace quorvalin::agent
