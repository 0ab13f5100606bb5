/*
 * Runs JudgePolls on poll records saved in a temporary directory and checks the levels and problem
 * texts it adds to a StatusReport, then what StatusSummary and RenderMetrics make of the result.
 * The fixture supplies a report with two healthy entries and writes the record beside its state
 * path. JudgePolls loads the record from that path itself, so a test has to save before it judges.
 * Times are offsets from kAt and the report carries its own now, which keeps the expected ages
 * exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/overview/metrics.h"
#include "internal/overview/render.h"
#include "internal/overview/status.h"
#include "internal/state/polls.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::overview {
namespace {

using tempdir::TempDir;

// Reads 2025-12-06T05:46:40Z in the expected messages, so kAt - 600 is 05:36:40.
constexpr int64_t kAt = 1765000000;  // the last poll of the record below
// Holds quotes and a colon, and the tests expect it unchanged after the "last poll failed: "
// prefix.
const std::string kRefused = "ssl \"db:main\": get active summary db: status=401 body=\"token revoked\"";

// A loop daemon polling every 5 minutes: web fine, db refused since kAt - 300.
state::PollRecord loopRecord() {
  state::PollRecord r;
  r.At = kAt;
  r.Mode = "loop";
  r.Interval = 300;
  r.Unchanged = 1;
  r.Failed = 1;
  // The values after the outcome are the last success, the failure time, the start of the failing
  // run and the error; 0 means it never happened.
  r.ByKey["web"] = {state::PollOutcome::unchanged, kAt, 0, 0, ""};
  r.ByKey["main"] = {state::PollOutcome::failed, kAt - 600, kAt, kAt - 300, kRefused};
  return r;
}

// Joins level and message, as in "WARNING last poll failed: ...", so one comparison covers both as
// well as the number and order of the problems.
std::vector<std::string> texts(const std::vector<Problem>& problems) {
  std::vector<std::string> out;
  for (const Problem& p : problems) out.push_back(std::string(LevelName(p.level)) + " " + p.message);
  return out;
}

class JudgePollsTest : public ::testing::Test {
 protected:
  // Two entries whose files are fine (OK), as Status left them.
  StatusReport report(int64_t now) const {
    StatusReport r;
    r.statePath = dir_ / "state.json";
    r.now = now;
    EntryStatus web;
    web.name = web.stateKey = web.ref = "web";
    EntryStatus db;
    db.name = "db";
    // Differs from the name and the ref on purpose: the record is looked up by state key, and "db"
    // or "db:main" would find no poll.
    db.stateKey = "main";
    db.ref = "db:main";
    r.entries = {web, db};
    return r;
  }
  void save(const state::PollRecord& r) const {
    // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
    ASSERT_TRUE(state::SavePolls(state::PollsPath(dir_ / "state.json"), r).has_value());
  }
  // GoogleTest builds a new fixture for each test, so a record saved by one test is not there for
  // the next. The cases of the table below do share it, and each save has to replace the record
  // before it.
  TempDir dir_;
};

TEST_F(JudgePollsTest, FailuresAndAgeOfTheRecordedPolls) {
  struct Case {
    const char* what;
    state::PollRecord record;
    int64_t now;
    // Empty means the threshold comes from DefaultStaleAfter: 3 * 300 = 900 seconds for the loop
    // record.
    std::optional<int64_t> stale;
    Level level;
    // Expected texts for the report itself and for its two entries; an empty list means no problem
    // may be added.
    std::vector<std::string> daemon, web, db;
  };
  // Interval stays 300 but must not count in this mode. At kAt + 1800 the last success of main is
  // 2400 seconds old, which would be critical against the loop threshold of 900.
  state::PollRecord once = loopRecord();
  once.Mode = "once";
  state::PollRecord owed = loopRecord();
  owed.ByKey["main"] = {state::PollOutcome::owed, kAt - 600, kAt, kAt, "reload nginx.service: exit status 1"};
  state::PollRecord neverOK = loopRecord();
  // With a last success of 0 the age runs from the start of the failures: at kAt + 301 that is
  // 1200 + 301 = 1501 seconds, shown as 25m1s.
  neverOK.ByKey["main"] = {state::PollOutcome::failed, 0, kAt, kAt - 1200, kRefused};
  state::PollRecord noDb = loopRecord();
  noDb.ByKey.erase("main");
  // An age has to exceed the threshold, not just reach it. In the second case now is kAt + 301, so
  // main's last success is 901 seconds old against 900 and turns critical, while the poll itself
  // is only 301 seconds old and the daemon list stays empty. With a threshold of 1800 at kAt +
  // 3600, the daemon and web are 3600 seconds old and main 4200, so all three are reported.
  const std::vector<Case> cases = {
      {"fresh: the failure is a warning with its text", loopRecord(), kAt + 60, {}, Level::warning, {}, {},
       {"WARNING last poll failed: " + kRefused}},
      {"failing past 3 intervals", loopRecord(), kAt - 600 + 901, {}, Level::critical, {}, {},
       {"WARNING last poll failed: " + kRefused,
        "CRITICAL no successful poll for longer than the threshold: last success 2025-12-06T05:36:40Z (15m1s ago, "
        "threshold 15m0s)"}},
      {"a longer --stale", loopRecord(), kAt + 1, 3600, Level::warning, {}, {},
       {"WARNING last poll failed: " + kRefused}},
      {"once mode: 3 timer periods", once, kAt + 1800, {}, Level::warning, {}, {},
       {"WARNING last poll failed: " + kRefused}},
      {"never succeeded: from its first failure", neverOK, kAt + 301, {}, Level::critical, {}, {},
       {"WARNING last poll failed: " + kRefused,
        "CRITICAL no successful poll for longer than the threshold: failing since 2025-12-06T05:26:40Z (25m1s ago, "
        "threshold 15m0s)"}},
      {"an owed action", owed, kAt + 60, {}, Level::warning, {}, {},
       {"WARNING last poll owes a service action: reload nginx.service: exit status 1"}},
      {"no poll at all", loopRecord(), kAt + 3600, 1800, Level::critical,
       {"CRITICAL no poll for longer than the threshold: last poll 2025-12-06T05:46:40Z (1h0m0s ago, threshold "
        "30m0s)"},
       {"CRITICAL no successful poll for longer than the threshold: last success 2025-12-06T05:46:40Z (1h0m0s ago, "
        "threshold 30m0s)"},
       {"WARNING last poll failed: " + kRefused,
        "CRITICAL no successful poll for longer than the threshold: last success 2025-12-06T05:36:40Z (1h10m0s ago, "
        "threshold 30m0s)"}},
      {"an entry the record has not polled", noDb, kAt + 60, {}, Level::unknown, {}, {},
       {"UNKNOWN the daemon's record of polls has no poll of this entry yet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    save(c.record);
    StatusReport r = report(c.now);
    JudgePolls(r, c.stale);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(texts(r.problems), c.daemon);
    EXPECT_EQ(texts(r.entries[0].problems), c.web);
    EXPECT_EQ(texts(r.entries[1].problems), c.db);
    // Worse(warning, level) equals level only if level is at least as bad as a warning, so this
    // checks a lower bound for db without a further column in the table.
    EXPECT_EQ(r.entries[1].level, c.db.empty() ? Level::ok : Worse(Level::warning, r.entries[1].level));
  }
}

TEST_F(JudgePollsTest, AMissingRecordIsUnknownAndLeavesTheFileChecks) {
  StatusReport r = report(kAt);
  // A problem the file checks already found. JudgePolls has to keep it and add its own at report
  // level, where unknown outranks this warning.
  r.entries[0].level = Level::warning;
  r.entries[0].problems.push_back({Level::warning, "mode 0644, the configuration gives 0600"});
  r.level = Level::warning;
  JudgePolls(r);
  EXPECT_EQ(r.level, Level::unknown);
  EXPECT_EQ(texts(r.problems),
            std::vector<std::string>{"UNKNOWN no record of the daemon's polls at " + (dir_ / "state.json.polls") +
                                     " (it has not polled yet, or a release without the record ran it)"});
  EXPECT_EQ(texts(r.entries[0].problems), std::vector<std::string>{"WARNING mode 0644, the configuration gives 0600"});
  // The entry counts come from the entries' own levels, so the missing record changes the overall
  // level and adds its message but leaves "1 WARNING, 1 OK" as it was.
  EXPECT_EQ(StatusSummary(r), "QUORVALIN UNKNOWN - 2 entries: 1 WARNING, 1 OK; no record of the daemon's polls at " +
                                  (dir_ / "state.json.polls") +
                                  " (it has not polled yet, or a release without the record ran it)");
  EXPECT_TRUE(RenderMetrics(r).find("quorvalin_last_poll") == std::string::npos);
}

TEST_F(JudgePollsTest, MetricsCarryTheRecordedPolls) {
  save(loopRecord());
  StatusReport r = report(kAt + 60);
  JudgePolls(r);
  // Compares the whole text, so a change of wording or order in the metrics fails here. The entry
  // label is the state key; 1764999400 is kAt - 600 and 900 is three intervals of 300.
  EXPECT_EQ(RenderMetrics(r),
            "# HELP quorvalin_entry_last_success_timestamp_seconds When the daemon last polled an entry "
            "successfully, as a Unix time.\n"
            "# TYPE quorvalin_entry_last_success_timestamp_seconds gauge\n"
            "quorvalin_entry_last_success_timestamp_seconds{entry=\"web\",name=\"web\"} 1765000000\n"
            "quorvalin_entry_last_success_timestamp_seconds{entry=\"main\",name=\"db\"} 1764999400\n"
            "# HELP quorvalin_entry_last_poll_failed Whether the daemon's last poll of an entry failed or still owes "
            "a service action (1) or not (0).\n"
            "# TYPE quorvalin_entry_last_poll_failed gauge\n"
            "quorvalin_entry_last_poll_failed{entry=\"web\",name=\"web\"} 0\n"
            "quorvalin_entry_last_poll_failed{entry=\"main\",name=\"db\"} 1\n"
            "# HELP quorvalin_last_poll_timestamp_seconds When the daemon's last poll started, as a Unix time.\n"
            "# TYPE quorvalin_last_poll_timestamp_seconds gauge\n"
            "quorvalin_last_poll_timestamp_seconds 1765000000\n"
            "# HELP quorvalin_poll_stale_threshold_seconds Seconds without a successful poll after which "
            "quorvalinctl status is CRITICAL.\n"
            "# TYPE quorvalin_poll_stale_threshold_seconds gauge\n"
            "quorvalin_poll_stale_threshold_seconds 900\n");
}

}  // namespace
}  // namespace quorvalin::overview
