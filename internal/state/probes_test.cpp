/*
 * Exercises the probe record against real files in a temporary folder: a round trip with
 * replacement of one key, recovery from malformed content, and a path that can be neither read nor
 * written. Each test goes through the public functions, so the decoder and encoder are checked by
 * what LoadProbes returns after RecordProbe.
 */
#include "internal/state/probes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::state {
namespace {

using tempdir::spit;
using tempdir::TempDir;

TEST(ProbesTest, RecordedOutcomesLoadBackAndReplaceOnlyTheirKey) {
  TempDir dir;
  const std::string path = ProbesPath(dir / "state.json");
  EXPECT_EQ(path, dir / "state.json.probes");
  // Loading before the first write must succeed with nothing in it, since RecordProbe starts from
  // that same result.
  auto none = LoadProbes(path);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ByKey.empty());

  const ProbeOutcome web{"127.0.0.1:8443", 1765000000, "0A1B", true, ""};
  const ProbeOutcome db{"[::1]:5432", 1765000100, "", false, "connect [::1]:5432: connection refused"};
  ASSERT_TRUE(RecordProbe(path, "web", web).has_value());
  ASSERT_TRUE(RecordProbe(path, "db", db).has_value());
  // Differs from the first "web" outcome in time, serial and match, so a stale field left behind
  // would show in the comparison below.
  const ProbeOutcome webLater{"127.0.0.1:8443", 1765000200, "0C0D", false, ""};
  ASSERT_TRUE(RecordProbe(path, "web", webLater).has_value());

  auto back = LoadProbes(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->ByKey, (std::map<std::string, ProbeOutcome>{{"db", db}, {"web", webLater}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and set-id bits, so extra access of
  // any kind fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ProbesTest, BrokenRecordsAreRefusedAndThenReplaced) {
  TempDir dir;
  const std::string path = dir / "state.json.probes";
  // In turn: no JSON at all, "probes" of the wrong type, a text where "at" needs a number, and
  // "probes" missing.
  const std::vector<std::string> broken = {
      "",
      "{\"probes\": []}",
      "{\"probes\": {\"web\": {\"address\": \"a:1\", \"at\": \"soon\", \"served_serial\": \"\", \"matches\": true, "
      "\"error\": \"\"}}}",
      "{\"other\": {}}",
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    spit(path, text);
    auto got = LoadProbes(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("decode probe record " + path + ": ")) << got.error().text();
  }
  // The daemon keeps recording: the last probe's outcome is all the record is for.
  const ProbeOutcome web{"127.0.0.1:8443", 1, "0A1B", true, ""};
  // The file still holds the last broken text, so this write has to get past a load that fails.
  ASSERT_TRUE(RecordProbe(path, "web", web).has_value());
  auto back = LoadProbes(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->ByKey.at("web"), web);
  EXPECT_EQ(back->ByKey.size(), 1u);
}

TEST(ProbesTest, AFolderInTheWayFailsTheRecord) {
  TempDir dir;
  // A plain file stands where the parent folder should be, so the folder cannot be made, and
  // reading below it must be an error rather than count as a missing record.
  spit(dir / "blocker", "");
  const std::string path = ProbesPath(dir / "blocker/state.json");
  auto st = RecordProbe(path, "web", ProbeOutcome{"a:1", 1, "", false, "x"});
  ASSERT_FALSE(st.has_value());
  auto read = LoadProbes(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().text().starts_with("read probe record " + path + ": ")) << read.error().text();
}

}  // namespace
}  // namespace quorvalin::state
