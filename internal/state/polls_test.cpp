/*
 * Checks the poll record's text format from both sides: records saved and loaded back, exact
 * encoded bytes, and hand-written texts that must be refused or accepted. Most tests start from
 * sample() and change one thing, so a failure points at that field. The number and width tests aim
 * at the boundaries in takeNumber and at the room encodePolls reserves before it writes.
 */
#include "internal/state/polls.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::state {
namespace {

using tempdir::spit;
using tempdir::TempDir;

// One entry that succeeded in this poll and one that failed in it. "db" last succeeded at
// 1764990000 and has failed since one interval (300 s) later; its FailedAt equals the poll's At.
// Other tests search the encoded form for pieces of these values, so changing them here can break
// those tests.
PollRecord sample() {
  PollRecord r;
  r.At = 1765000000;
  r.Mode = "loop";
  r.Interval = 300;
  r.Unchanged = 1;
  r.Failed = 1;
  r.ByKey["web"] = EntryPoll{PollOutcome::unchanged, 1765000000, 0, 0, ""};
  r.ByKey["db"] = EntryPoll{PollOutcome::failed, 1764990000, 1765000000, 1764990300,
                            "ssl \"db\": get active summary db: status=401 body=\"no\""};
  return r;
}

TEST(PollsTest, SavedRecordLoadsBackWithMode0600) {
  TempDir dir;
  const std::string path = PollsPath(dir / "state.json");
  EXPECT_EQ(path, dir / "state.json.polls");
  auto none = LoadPolls(path);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());

  PollRecord r = sample();
  // Keys and texts may hold the record's own separators and escapes.
  r.ByKey["we b\tid\\n"] = EntryPoll{PollOutcome::owed, 5, 6, 6, "unit \"a\\b\"\n\tcut\r"};
  ASSERT_TRUE(SavePolls(path, r).has_value());
  auto back = LoadPolls(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, r);
  // A folder in the way is no missing record.
  spit(dir / "blocker", "");
  // The parent is a regular file, so opening fails with ENOTDIR rather than ENOENT and must be
  // reported, not read as "never polled".
  auto blocked = LoadPolls(dir / "blocker/state.json.polls");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().text().starts_with("read poll record " + (dir / "blocker/state.json.polls") + ": "))
      << blocked.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(PollsTest, BrokenRecordsAreRefused) {
  TempDir dir;
  const std::string path = dir / "state.json.polls";
  std::string good = encodePolls(sample());
  // Changes the first occurrence only. `from` must occur in the encoded sample, or
  // std::string::replace throws on the npos position.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The edited samples each break one rule: the last line feed, an outcome's name, the poll's
  // time, its mode, the end of the poll's line (" 0\n" first occurs there, after the owed count),
  // the tab between key and error, and an unknown escape in an error text.
  const std::vector<std::string> broken = {
      "",
      "{\"poll\": {}}",
      "quorvalin poll record 1\n",
      good.substr(0, good.size() - 1),
      replaced("failed 1764990000", "sideways 1764990000"),
      replaced("poll 1765000000", "poll now"),
      replaced("poll 1765000000 loop", "poll 1765000000 twice"),
      replaced(" 0\n", " 0 7\n"),
      replaced("\tssl", " ssl"),
      replaced("\"db\"", "\\q"),
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    spit(path, text);
    auto got = LoadPolls(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("decode poll record " + path + ": ")) << got.error().text();
  }
}

TEST(PollsTest, SameOutcomesIgnoresOnlyTheAdvancingTimes) {
  const PollRecord base = sample();
  struct Case {
    const char* what;
    void (*change)(PollRecord&);
    bool same;
  };
  // Renaming "web" leaves the number of entries unchanged, so only the comparison of keys can
  // notice it, while erasing it is caught by the size.
  const std::vector<Case> cases = {
      {"later poll", [](PollRecord& r) { r.At += 300; }, true},
      {"later success", [](PollRecord& r) { r.ByKey["web"].LastSuccess += 300; }, true},
      {"later failure, same text", [](PollRecord& r) { r.ByKey["db"].FailedAt += 300; }, true},
      {"other failure text", [](PollRecord& r) { r.ByKey["db"].Error = "ssl \"db\": status=503"; }, false},
      {"failed entry succeeds", [](PollRecord& r) { r.ByKey["db"].Outcome = PollOutcome::unchanged; }, false},
      {"other counts", [](PollRecord& r) { ++r.Owed; }, false},
      {"other mode", [](PollRecord& r) { r.Mode = "once"; }, false},
      {"other interval", [](PollRecord& r) { r.Interval = 60; }, false},
      {"entry gone", [](PollRecord& r) { r.ByKey.erase("web"); }, false},
      {"entry renamed", [](PollRecord& r) { r.ByKey["web2"] = r.ByKey["web"]; r.ByKey.erase("web"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PollRecord changed = base;
    c.change(changed);
    EXPECT_EQ(sameOutcomes(base, changed), c.same);
    // The comparison walks both maps in step, so it is checked in both directions.
    EXPECT_EQ(sameOutcomes(changed, base), c.same);
  }
}


// A round trip would still pass if encoder and decoder changed together; fixed bytes also pin the
// layout of files already on disk. Entries come out in key order, not in the order they were
// added.
TEST(PollsTest, EncodedBytesAreExact) {
  PollRecord r = sample();
  r.Owed = 12;
  // The failed count in the expected line stays 1 although this entry is owed: the encoder writes
  // the counters as given and derives none from the entries.
  r.ByKey["a\\b\tc"] = EntryPoll{PollOutcome::owed, 0, -7, 1765000000, "x\ny\rz\\"};
  EXPECT_EQ(encodePolls(r),
            "quorvalin poll record 1\n"
            "poll 1765000000 loop 300 1 0 0 1 12\n"
            "owed 0 -7 1765000000 a\\\\b\\tc\tx\\ny\\rz\\\\\n"
            "failed 1764990000 1765000000 1764990300 db\tssl \"db\": get active summary db: status=401 body=\"no\"\n"
            "unchanged 1765000000 0 0 web\t\n");
}

TEST(PollsTest, NumbersAtTheirLimitsLoadBackAndTooLargeOnesAreRefused) {
  TempDir dir;
  const std::string path = dir / "state.json.polls";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 999999999999999999 has 18 digits, the most that takeNumber adds up itself; the next value has
  // 19 and goes through std::from_chars. The magnitude of kMin does not fit a positive int64_t.
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{999999999999999999}, int64_t{1000000000000000000},
                    int64_t{-1000000000000000000}, kMax, kMin}) {
    SCOPED_TRACE(n);
    PollRecord r = sample();
    r.At = n;
    // Owed is the last number on its line and must end at the line's end, whereas the others end
    // at a space.
    r.Owed = n;
    r.ByKey["web"].LastSuccess = n;
    r.ByKey["web"].FailingSince = n;
    ASSERT_TRUE(SavePolls(path, r).has_value());
    auto back = LoadPolls(path);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, r);
  }
  const std::string entry = "unchanged 1 0 0 web\t\n";
  // The first two lie one past either limit. 18446744073709551616 is 2^64, which would wrap to 0
  // in the unsigned sum if its length did not send it to std::from_chars. The last five are
  // malformed: only one leading '-' is accepted, at least one digit must follow, and nothing else
  // may stand before the separator.
  const std::vector<std::string> words = {"9223372036854775808", "-9223372036854775809", "18446744073709551616",
                                          "00000000000000000000009223372036854775808", "-", "+5", "1x", "--1", "1-"};
  for (const std::string& w : words) {
    SCOPED_TRACE(w);
    for (const std::string& text :
         {"quorvalin poll record 1\npoll " + w + " loop 300 1 0 0 0 0\n" + entry,
          "quorvalin poll record 1\npoll 1 loop 300 1 0 0 0 " + w + "\n" + entry,
          "quorvalin poll record 1\npoll 1 loop 300 1 0 0 0 0\nunchanged " + w + " 0 0 web\t\n"}) {
      spit(path, text);
      EXPECT_FALSE(LoadPolls(path).has_value()) << text;
    }
  }
  // Leading zeros are read as the number they spell, however many.
  spit(path, "quorvalin poll record 1\npoll 00000000000000000000000000007 loop 300 1 0 0 0 -0\n" + entry);
  // The 29 digits take the std::from_chars path, which skips leading zeros, and "-0" reads as 0.
  auto zeros = LoadPolls(path);
  ASSERT_TRUE(zeros.has_value() && zeros->has_value());
  EXPECT_EQ((*zeros)->At, 7);
  EXPECT_EQ((*zeros)->Owed, 0);
}

TEST(PollsTest, WidestLinesOfEveryOutcomeLoadBack) {
  TempDir dir;
  const std::string path = dir / "state.json.polls";
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (PollOutcome o : {PollOutcome::unchanged, PollOutcome::updated, PollOutcome::repaired, PollOutcome::failed,
                        PollOutcome::owed}) {
    SCOPED_TRACE(pollOutcomeName(o));
    // Every number at its widest and every key byte escaped, in the poll's
    // line and in entries' lines.
    PollRecord r;
    // kMin takes 20 characters, the full kNumberWidth, so the poll's line fills exactly the room
    // encodePolls reserves for it.
    r.At = r.Interval = r.Unchanged = r.Updated = r.Repaired = r.Failed = r.Owed = kMin;
    r.Mode = "once";
    // Each key doubles from one byte to two when escaped. With "unchanged", the longest outcome
    // name, an entry's line also uses up its whole share, so a reservation one byte short would be
    // overrun here.
    for (const char* key : {"\\", "\n", "\t", "\r"}) r.ByKey[key] = EntryPoll{o, kMin, kMin, kMin, ""};
    ASSERT_TRUE(SavePolls(path, r).has_value());
    auto back = LoadPolls(path);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, r);
  }
}

TEST(PollsTest, LinesOutOfKeyOrderAndRepeatedKeysLoad) {
  TempDir dir;
  const std::string path = dir / "state.json.polls";
  // Written by hand: out of order, and "db" twice, the later line standing.
  spit(path,
       "quorvalin poll record 1\npoll 5 loop 300 2 0 0 0 0\n"
       "unchanged 5 0 0 web\t\nfailed 1 5 5 db\tx\nunchanged 5 0 0 api\t\nunchanged 5 5 0 db\tx\n");
  auto got = LoadPolls(path);
  ASSERT_TRUE(got.has_value() && got->has_value());
  const PollRecord& r = **got;
  // Four lines give three entries, because the second "db" line overwrites the first. The
  // end-of-map hint is wrong for "db" and "api", which must still be placed correctly.
  ASSERT_EQ(r.ByKey.size(), 3u);
  EXPECT_EQ(r.ByKey.at("db"), (EntryPoll{PollOutcome::unchanged, 5, 5, 0, "x"}));
  EXPECT_EQ(r.ByKey.at("web").LastSuccess, 5);
  EXPECT_EQ(r.ByKey.at("api").LastSuccess, 5);
}

}  // namespace
}  // namespace quorvalin::state
