// The poll's one count model: how each kind of entry outcome reaches the
// "poll finished" record, the poll summary behind the status line and the owed
// record quorvalinctl status reads.

#include "internal/agent/ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/testutil_test.h"
#include "internal/notify/notify.h"
#include "internal/testing/certfake/certfake.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/x509/testutil_test.h"

namespace quorvalin::agent {
namespace {

using testutil::record;

// With one active summary in its list the server offers exactly one certificate for a name; the
// cases that need an entry to fail give it an empty list instead.
certfake::Summary activeOf(const std::string& serial) {
  certfake::Summary s;
  s.serial = serial;
  s.active = true;
  return s;
}

// The caller picks the unit, so two entries can name the same one; that is how a case lets the
// failure of one entry reach the other.
config::SSLConfig reloading(const std::string& name, const std::string& path, const std::string& unit) {
  config::SSLConfig e = testutil::fullEntry(name, "", path);
  e.Service.push_back(config::Service{unit, "reload", config::ServiceAction::reload});
  return e;
}

// The entry with one deploy hook, the script `body` at ROOT/hook (written
// again on every call, so a case can make it fail later).
config::SSLConfig withHook(config::SSLConfig e, const std::string& root, const std::string& body) {
  // The path depends on `root` alone, so a second call replaces the script that an already
  // configured entry points to. The cases that do this drop the returned entry: only the new file
  // content matters to them.
  const std::string path = root + "/hook";
  testutil::spit(path, "#!/bin/sh\n" + body);
  // ADD_FAILURE and not an ASSERT macro, which needs a function returning void.
  if (::chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << path;
  config::Hook h;
  h.Command = {path};
  e.Exec = {h};
  return e;
}

// The members are public because each case's `arrange` is a plain lambda that reaches them through
// a reference. Their order counts: `systemctl` and `path` read `bin`, and `statePath` and `root`
// read `dir`, while being initialised.
class LedgerTest : public ::testing::Test {
 public:
  certfake::Server server;
  testutil::TempDir dir;
  testutil::TempDir bin;
  systemctlfake::Fake systemctl{bin.path()};
  systemctlfake::PathGuard path{bin.path()};
  std::shared_ptr<testutil::RecordingHandler> logs = std::make_shared<testutil::RecordingHandler>();
  base::Context ctx;
  config::Config cfg;
  std::string statePath = dir / "state.json";
  std::string root = dir.path();
  std::unique_ptr<Agent> agent;

  // Runs once through gtest and again at the start of each case, so it must put back what a case
  // changed: the timeout, and the serials S1 and A1 after a rotation or an emptied list. It leaves
  // `cfg.SSL` alone, which every case assigns itself.
  void SetUp() override {
    cfg.Server.BaseURL = server.BaseURL();
    // Nanoseconds: 5 s here, and 60 s for the poll interval below.
    cfg.Server.Timeout.ns = 5'000'000'000;
    cfg.PollInterval.ns = 60'000'000'000;
    server.SetSummaries("web", {activeOf("S1")});
    server.SetDetail("web", "S1", record("web", "S1"));
    server.SetSummaries("api", {activeOf("A1")});
    server.SetDetail("api", "A1", record("api", "A1"));
  }
  void build() {
    agent = testutil::makeAgent(cfg, statePath, logs);
    ASSERT_NE(agent, nullptr);
  }
  void poll() {
    // Drops the records of earlier polls, so that after several polls in `arrange` the log holds
    // those of the last one only.
    logs->clear();
    (void)agent->PollOnce(ctx);
  }
  // S2 takes the place of S1 in the list, so a poll that has S1 recorded sees a new serial and
  // updates instead of repairing.
  void rotateWeb() {
    server.SetSummaries("web", {activeOf("S2")});
    server.SetDetail("web", "S2", record("web", "S2"));
  }
};

// Each case ends with the poll that is measured; every entry lands in exactly
// one count, and the summary's "failed" is the record's.
TEST_F(LedgerTest, EveryOutcomeCountsOnceAndTheSame) {
  struct Case {
    std::string label;
    std::function<void(LedgerTest&)> arrange;  // config and the polls before the measured one
    std::string counts;                        // the "poll finished" attributes
    std::string status;                        // the status line's counts
    std::string owed;                          // the owed record after the poll
  };
  // The check reads a missing owed file as an empty string, so this matches when none was written.
  const std::string none;                                // no unit was ever owed
  const std::string settled = "quorvalin owed actions 1\n";  // owed once, owed nothing now
  const std::vector<Case> cases = {
      {"unchanged",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx")};
         t.build();
         t.poll();
       },
       "unchanged=1 updated=0 repaired=0 failed=0 owed=0", ": 0 updated, 0 failed", none},
      {"updated",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx")};
         t.build();
         t.poll();
         // S1 was deployed by the poll above, so the measured poll finds S2 new, and its reload
         // succeeds.
         t.rotateWeb();
       },
       "unchanged=0 updated=1 repaired=0 failed=0 owed=0", ": 1 updated, 0 failed", none},
      {"repaired",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx")};
         t.build();
         t.poll();
         // The serial is still S1 and only the file is gone, which makes this a repair. The record
         // counts it as repaired=1, while the status line includes it in "1 updated". The unit is
         // put on disk before its reload runs, hence an owed record with nothing left in it.
         ASSERT_EQ(::unlink((t.root + "/web.pem").c_str()), 0);
       },
       "unchanged=0 updated=0 repaired=1 failed=0 owed=0", ": 1 updated, 0 failed", settled},
      {"failed entry",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx"), reloading("api", t.root + "/api.pem", "api")};
         t.build();
         t.poll();
         // With no certificate on offer api fails, but it names a unit of its own, so web stays
         // unchanged.
         t.server.SetSummaries("api", {});
       },
       "unchanged=1 updated=0 repaired=0 failed=1 owed=0", ": 0 updated, 1 failed", none},
      {"failed action after a rotation",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx")};
         t.build();
         t.poll();
         t.rotateWeb();
         // The update's serial is put back, so the next poll meets S2 as new again and nothing has
         // to be owed: failed=1, owed=0.
         t.systemctl.Fail("reload nginx", 1, "Job failed");
       },
       "unchanged=0 updated=0 repaired=0 failed=1 owed=0", ": 0 updated, 1 failed", none},
      {"failed action after a repair",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx")};
         t.build();
         t.poll();
         ASSERT_EQ(::unlink((t.root + "/web.pem").c_str()), 0);
         // A repair has no new serial to put back, so the unit itself is kept as owed: owed=1, and
         // nginx is listed under the header.
         t.systemctl.Fail("reload nginx", 1, "Job failed");
       },
       "unchanged=0 updated=0 repaired=0 failed=1 owed=1", ": 0 updated, 1 failed",
       "quorvalin owed actions 1\nnginx\n"},
      {"held back by a failed entry",
       [](LedgerTest& t) {
         // Both entries name nginx. The failure of api holds the unit back, so web's new serial
         // does not stand either: failed=2.
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx"), reloading("api", t.root + "/api.pem", "nginx")};
         t.build();
         t.poll();
         t.rotateWeb();
         t.server.SetSummaries("api", {});
       },
       "unchanged=0 updated=0 repaired=0 failed=2 owed=0", ": 0 updated, 2 failed", none},
      {"owed from an earlier poll, acted now",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx")};
         t.build();
         t.poll();
         ASSERT_EQ(::unlink((t.root + "/web.pem").c_str()), 0);
         t.systemctl.Fail("reload nginx", 1, "Job failed");
         // This poll restores the file but leaves nginx owed. The measured one then only has the
         // reload to run, so web counts as unchanged and not as repaired.
         t.poll();
         t.systemctl.ClearRules();
       },
       "unchanged=1 updated=0 repaired=0 failed=0 owed=0", ": 0 updated, 0 failed", settled},
      {"owed from an earlier poll, a failed entry naming the unit",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx"), reloading("api", t.root + "/api.pem", "nginx")};
         t.build();
         t.poll();
         ASSERT_EQ(::unlink((t.root + "/web.pem").c_str()), 0);
         t.systemctl.Fail("reload nginx", 1, "Job failed");
         t.poll();
         t.server.SetSummaries("api", {});
       },
       // api failed and holds nginx back; web, unchanged, still owes it: each once.
       "unchanged=0 updated=0 repaired=0 failed=2 owed=1", ": 0 updated, 2 failed",
       "quorvalin owed actions 1\nnginx\n"},
      {"failed hook after a rotation",
       [](LedgerTest& t) {
         t.cfg.SSL = {withHook(reloading("web", t.root + "/web.pem", "nginx"), t.root, "exit 0\n")};
         t.build();
         t.poll();
         // The reload still works here; the hook alone fails, and that is enough to put the serial
         // back.
         t.rotateWeb();
         (void)withHook(t.cfg.SSL[0], t.root, "exit 1\n");
       },
       "unchanged=0 updated=0 repaired=0 failed=1 owed=0", ": 0 updated, 1 failed", none},
      {"failed hook after a repair",
       [](LedgerTest& t) {
         t.cfg.SSL = {withHook(reloading("web", t.root + "/web.pem", "nginx"), t.root, "exit 0\n")};
         t.build();
         t.poll();
         // nginx is owed before the actions, then reloaded and cleared. A failed hook is no unit,
         // so the entry fails with owed=0.
         ASSERT_EQ(::unlink((t.root + "/web.pem").c_str()), 0);
         (void)withHook(t.cfg.SSL[0], t.root, "exit 1\n");
       },
       "unchanged=0 updated=0 repaired=0 failed=1 owed=0", ": 0 updated, 1 failed", settled},
      // The files are right and no unit is owed, yet the entry still owes its hook.
      {"owed hook failing again",
       [](LedgerTest& t) {
         t.cfg.SSL = {withHook(reloading("web", t.root + "/web.pem", "nginx"), t.root, "exit 0\n")};
         t.build();
         t.poll();
         ASSERT_EQ(::unlink((t.root + "/web.pem").c_str()), 0);
         (void)withHook(t.cfg.SSL[0], t.root, "exit 1\n");
         // The repair happens in this poll, so the measured one has no file to rewrite.
         t.poll();
       },
       "unchanged=0 updated=0 repaired=0 failed=1 owed=0", ": 0 updated, 1 failed", settled},
      {"not served",
       [](LedgerTest& t) {
         t.cfg.SSL = {reloading("web", t.root + "/web.pem", "nginx")};
         t.cfg.SSL[0].Verify.Connect = x509::testutil::closedAddress();
         // 1 ms for the check and 200 ms for the server timeout keep a check that cannot succeed
         // short.
         t.cfg.SSL[0].Verify.Within = config::Duration{1'000'000};
         t.cfg.Server.Timeout.ns = 200'000'000;
         // No poll follows, so the measured one is the first deploy: an update, whose serial is
         // put back without owing a unit.
         t.build();
       },
       "unchanged=0 updated=0 repaired=0 failed=1 owed=0", ": 0 updated, 1 failed", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A directory for each case keeps the state, owed record and certificates of one case from
    // being seen by the next.
    testutil::TempDir fresh;
    LedgerTest& t = *this;
    t.statePath = fresh / "state.json";
    t.root = fresh.path();
    t.systemctl.ClearRules();
    t.SetUp();
    c.arrange(t);
    // A failed ASSERT inside `arrange` or `build` returns from that function only, so the test has
    // to stop here itself.
    if (HasFatalFailure()) return;
    t.poll();
    const std::vector<std::vector<std::string>> finished = logs->pollCounts();
    ASSERT_EQ(finished.size(), 1u);
    std::string counts;
    for (const std::string& a : finished[0]) counts += (counts.empty() ? "" : " ") + a;
    EXPECT_EQ(counts, c.counts);
    const PollSummary& s = agent->lastPoll();
    // Built from the agent's summary and not from the log record, so a difference between the two
    // shows up.
    const std::string line = notify::StatusLine({s.entries, s.updated, s.failed}, s.at, std::nullopt);
    EXPECT_NE(line.find(c.status), std::string::npos) << line;
    EXPECT_EQ(testutil::exists(t.statePath + ".owed") ? testutil::slurp(t.statePath + ".owed") : std::string(),
              c.owed);
    // The agent goes before `fresh`, whose directory holds its files, is destroyed at the end of
    // the iteration.
    agent.reset();
  }
}

}  // namespace
}  // namespace quorvalin::agent
