// When the record of polls is written: on every change of an outcome, an
// error text or a count, and otherwise on every second poll of a loop.

#include "internal/agent/pollrecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/testutil_test.h"
#include "internal/base/replace.h"
#include "internal/testing/certfake/certfake.h"

namespace quorvalin::agent {
namespace {

using namespace std::chrono_literals;

class PollRecorderTest : public ::testing::Test {
 protected:
  PollRecorderTest() {
    entries_ = {testutil::fullEntry("web", "", dir_ / "web.pem"), testutil::fullEntry("db", "", dir_ / "db.pem")};
  }
  // One poll in which web ends as `web`, db unchanged; true when it wrote.
  bool poll(PollRecorder& r, WallTime at, EntryOutcome web, bool loop = true, const std::string& why = "") {
    PollLedger ledger(entries_, {});
    r.begin();
    EntryDecision d;
    d.outcome = web;
    d.stateKey = "web";
    if (web == EntryOutcome::fail) r.entryFailed(entries_[0], why, true);
    if (web != EntryOutcome::unchanged) ledger.settle(entries_[0], d, false);
    ledger.reached(entries_.size());
    (void)ledger.rollback(serials_, false);
    if (!r.finish(ledger, at, loop, 300s)) return false;
    EXPECT_TRUE(r.save().has_value());
    return true;
  }
  std::string path() const { return state::PollsPath(dir_ / "state.json"); }

  testutil::TempDir dir_;
  std::vector<config::SSLConfig> entries_;
  state::State serials_;
  const WallTime t0_ = WallTime(1'765'000'000s);
};

TEST_F(PollRecorderTest, AnUnchangedLoopWritesEverySecondPollAndEveryChangeAtOnce) {
  PollRecorder r(entries_, path(), {});
  struct Step {
    std::chrono::seconds at;
    EntryOutcome web;
    std::string why;
    bool writes;
  };
  const std::vector<Step> steps = {
      {0s, EntryOutcome::unchanged, "", true},  // a run's first poll
      {300s, EntryOutcome::unchanged, "", false},
      {600s, EntryOutcome::unchanged, "", true},  // 1.5 intervals since the last write
      {900s, EntryOutcome::fail, "ssl \"web\": status=401", true},
      {1200s, EntryOutcome::fail, "ssl \"web\": status=401", false},  // the same failure again
      {1500s, EntryOutcome::fail, "ssl \"web\": status=503", true},   // another text
      {1800s, EntryOutcome::unchanged, "", true},                    // recovered
      {1805s, EntryOutcome::unchanged, "", false},                   // a catch-up poll
      {2100s, EntryOutcome::unchanged, "", false},
      {2400s, EntryOutcome::unchanged, "", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(poll(r, t0_ + s.at, s.web, true, s.why), s.writes);
  }
  auto back = state::LoadPolls(path());
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, r.record());
  const state::EntryPoll& web = (*back)->ByKey.at("web");
  EXPECT_EQ(web.Outcome, state::PollOutcome::unchanged);
  EXPECT_EQ(web.LastSuccess, 1'765'000'000 + 2400);
  // The failure before the recovery stays, with when it was last seen.
  EXPECT_EQ(web.FailedAt, 1'765'000'000 + 1500);
  EXPECT_EQ(web.Error, "ssl \"web\": status=503");
  EXPECT_EQ(web.FailingSince, 0);
}

TEST_F(PollRecorderTest, ADayOfUnchangedPolls) {
  // poll_interval 5m in loop mode: 288 polls, of which these write.
  PollRecorder loop(entries_, path(), {});
  int loopWrites = 0;
  for (int i = 0; i < 288; ++i) loopWrites += poll(loop, t0_ + i * 300s, EntryOutcome::unchanged);
  EXPECT_EQ(loopWrites, 144);
  // Once mode, run by the 15-minute timer: each run is a process of its own
  // and writes.
  int onceWrites = 0;
  for (int i = 0; i < 96; ++i) {
    PollRecorder once(entries_, path(), **state::LoadPolls(path()));
    onceWrites += poll(once, t0_ + 86400s + i * 900s, EntryOutcome::unchanged, false);
  }
  EXPECT_EQ(onceWrites, 96);
}

TEST_F(PollRecorderTest, AFailedWriteIsTriedAgainByTheNextPoll) {
  testutil::spit(dir_ / "blocker", "");
  PollRecorder r(entries_, dir_ / "blocker/state.json.polls", {});
  PollLedger ledger(entries_, {});
  ledger.reached(entries_.size());
  ASSERT_TRUE(r.finish(ledger, t0_, true, 300s));
  EXPECT_FALSE(r.save().has_value());
  // Unchanged and not yet due, but the file is not what the record says.
  EXPECT_TRUE(r.finish(ledger, t0_ + 300s, true, 300s));
}

// A record of the previous run carries its times on; keys of entries no
// longer configured go.
TEST_F(PollRecorderTest, ALoadedRecordKeepsItsTimesAndDropsOldKeys) {
  state::PollRecord old;
  old.ByKey["web"] = {state::PollOutcome::failed, 1000, 2000, 1500, "ssl \"web\": status=401"};
  old.ByKey["gone"] = {state::PollOutcome::unchanged, 1000, 0, 0, ""};
  PollRecorder r(entries_, path(), old);
  EXPECT_TRUE(poll(r, t0_, EntryOutcome::fail, false, "ssl \"web\": status=401"));
  const state::PollRecord& got = r.record();
  EXPECT_FALSE(got.ByKey.contains("gone"));
  EXPECT_EQ(got.ByKey.at("web").LastSuccess, 1000);
  EXPECT_EQ(got.ByKey.at("web").FailingSince, 1500);
  EXPECT_EQ(got.ByKey.at("db").Outcome, state::PollOutcome::unchanged);
  EXPECT_EQ(got.Unchanged, 1);
  EXPECT_EQ(got.Failed, 1);
}


// Entries sharing a state key share a line: a failure of either is not
// covered by the other's success, whichever comes first in the configuration.
TEST_F(PollRecorderTest, EntriesSharingAKeyShareALineAndItsFailure) {
  const std::vector<config::SSLConfig> entries = {testutil::fullEntry("a", "shared", dir_ / "a.pem"),
                                                  testutil::fullEntry("b", "other", dir_ / "b.pem"),
                                                  testutil::fullEntry("c", "shared", dir_ / "c.pem")};
  for (size_t failing : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(entries[failing].Name);
    state::PollRecord old;
    old.ByKey["gone"] = {state::PollOutcome::unchanged, 1000, 0, 0, ""};
    old.ByKey["shared"] = {state::PollOutcome::unchanged, 1000, 0, 0, ""};
    PollRecorder r(entries, path(), old);
    PollLedger ledger(entries, {});
    r.begin();
    EntryDecision d;
    d.outcome = EntryOutcome::fail;
    d.stateKey = "shared";
    r.entryFailed(entries[failing], "ssl \"shared\": status=503", true);
    ledger.settle(entries[failing], d, false);
    ledger.reached(entries.size());
    (void)ledger.rollback(serials_, false);
    ASSERT_TRUE(r.finish(ledger, t0_, false, 300s));
    const state::PollRecord& got = r.record();
    EXPECT_FALSE(got.ByKey.contains("gone"));
    ASSERT_EQ(got.ByKey.size(), 2u);
    const state::EntryPoll& shared = got.ByKey.at("shared");
    EXPECT_EQ(shared.Outcome, state::PollOutcome::failed);
    EXPECT_EQ(shared.Error, "ssl \"shared\": status=503");
    EXPECT_EQ(shared.FailedAt, unixSeconds(t0_));
    EXPECT_EQ(shared.FailingSince, unixSeconds(t0_));
    // The other entry of the line succeeded, before or after the failing one:
    // the line's last success stays the one before this poll.
    EXPECT_EQ(shared.LastSuccess, 1000);
    EXPECT_EQ(got.ByKey.at("other").Outcome, state::PollOutcome::unchanged);
    EXPECT_EQ(got.ByKey.at("other").LastSuccess, unixSeconds(t0_));
  }
}

}  // namespace
}  // namespace quorvalin::agent

namespace quorvalin::agent {
namespace {

// A new configuration while the loop runs: the record follows the entries,
// and the times of those it keeps carry on.
TEST(PollRecordReconfigure, TheRecordFollowsTheEntriesOfANewConfiguration) {
  certfake::Server server;
  testutil::TempDir dir;
  for (const std::string& name : {std::string("web"), std::string("api")}) {
    certfake::Summary s;
    s.serial = name + "1";
    s.active = true;
    server.SetSummaries(name, {s});
    server.SetDetail(name, name + "1", testutil::record(name, name + "1"));
  }
  config::Config cfg;
  cfg.Server.BaseURL = server.BaseURL();
  cfg.SSL = {testutil::fullEntry("web", "", dir / "web.pem")};
  auto agent = testutil::makeAgent(cfg, dir / "state.json");
  ASSERT_NE(agent, nullptr);
  const base::Context ctx;
  {
    base::Replace clock(clockOps.wallNow, [] { return WallTime(1'765'000'000s); });
    ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  }
  config::Config next = cfg;
  next.SSL = {testutil::fullEntry("api", "", dir / "api.pem"), testutil::fullEntry("new", "", dir / "new.pem"),
              testutil::fullEntry("web", "", dir / "web.pem")};
  ASSERT_TRUE(agent->Reconfigure(next).has_value());
  (void)agent->PollOnce(ctx);  // "new" is unknown to the service and fails
  auto back = state::LoadPolls(state::PollsPath(dir / "state.json"));
  ASSERT_TRUE(back.has_value() && back->has_value());
  const state::PollRecord& r = **back;
  ASSERT_EQ(r.ByKey.size(), 3u) << state::encodePolls(r);
  EXPECT_EQ(r.ByKey.at("web").Outcome, state::PollOutcome::unchanged);
  EXPECT_GT(r.ByKey.at("web").LastSuccess, 1'765'000'000);
  EXPECT_EQ(r.ByKey.at("api").Outcome, state::PollOutcome::updated);
  EXPECT_EQ(r.ByKey.at("new").Outcome, state::PollOutcome::failed);
  EXPECT_EQ(r.ByKey.at("new").LastSuccess, 0);
  EXPECT_EQ(r.Failed, 1);
}

}  // namespace
}  // namespace quorvalin::agent
