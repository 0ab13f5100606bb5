/*
 * Exercises the text form of the written-files record in both directions. The first test goes
 * through a real folder, saving with Save and comparing what LoadWritten gives back. The others
 * pin one side: exact bytes from encodeWritten, or hand-written text put on disk with spit and
 * then loaded. Expected texts are spelled out literally, so a change to the header, field order or
 * error wording must be made here as well.
 */
#include "internal/state/written.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::state {
namespace {

using tempdir::spit;
using tempdir::TempDir;

// Must stay 64 characters of 0-9 or a-f, since the decoder refuses a file line whose digest has
// any other form.
const std::string kDigest(64, 'a');

TEST(WrittenTest, SavedRecordLoadsBackTheSame) {
  TempDir dir;
  Written w;
  w.Files["/etc/ssl/web.pem"] = WrittenFile{kDigest, 0640, 0, 33, 2049, 131, 3410, 1765000000123456789, 1765000001987654321};
  // Edge values: the path is the last field and runs to the line feed, so its spaces survive, and
  // -5 shows that times are parsed as signed numbers.
  w.Files["/srv/a file with spaces.pem"] = WrittenFile{std::string(64, 'f'), 0600, 4242, 4343, 1, 2, 0, -5, 7};
  w.Settings["/etc/ssl/web.pem"] = "full,key_first";
  w.Settings["/srv/a file with spaces.pem"] = "cert";
  const std::string path = WrittenPath(dir / "state.json");
  ASSERT_TRUE(w.Save(path).has_value());
  EXPECT_EQ(path, dir / "state.json.written");
  auto back = LoadWritten(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, w);
  // A missing record is an empty one.
  auto none = LoadWritten(dir / "none.written");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Files.empty());
}

TEST(WrittenTest, PathsWithALineFeedAreLeftOut) {
  Written w;
  w.Files["/a\nb"] = WrittenFile{kDigest, 0600, 0, 0, 1, 2, 3, 4, 5};
  w.Settings["/a\nb"] = "full";
  // Both loops of the encoder skip the path, so only the header is left.
  EXPECT_EQ(encodeWritten(w), "quorvalin written files 2\n");
}

// The record of the previous release has no settings lines: its files load,
// with no settings, which the daemon takes as settings to confirm once.
TEST(WrittenTest, PreviousLayoutLoadsWithoutSettings) {
  TempDir dir;
  spit(dir / "r", "quorvalin written files 1\n" + kDigest + " 640 0 33 2049 131 3410 17 /etc/ssl/web.pem\n");
  auto got = LoadWritten(dir / "r");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The text 640 is read as octal and becomes 0640; 17 is the modification time, and -1 is filled
  // in because layout 1 has no field after it.
  EXPECT_EQ(got->Files.at("/etc/ssl/web.pem"), (WrittenFile{kDigest, 0640, 0, 33, 2049, 131, 3410, 17, -1}));
  EXPECT_TRUE(got->Settings.empty());
}

TEST(WrittenTest, RecordWithoutChangeTimesIsReadAndMatchesNoFile) {
  TempDir dir;
  spit(dir / "r", "quorvalin written files 1\n" + kDigest + " 640 0 33 2049 131 3410 17 /etc/ssl/a b.pem\n");
  auto got = LoadWritten(dir / "r");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  Written want;
  want.Files["/etc/ssl/a b.pem"] = WrittenFile{kDigest, 0640, 0, 33, 2049, 131, 3410, 17, -1};
  EXPECT_EQ(*got, want);
  // Written back in the current layout, with the change time.
  EXPECT_EQ(encodeWritten(*got),
            "quorvalin written files 2\n" + kDigest + " 640 0 33 2049 131 3410 17 -1 /etc/ssl/a b.pem\n");
}

TEST(WrittenTest, BrokenRecordsAreRefusedWithTheLine) {
  TempDir dir;
  const std::string head = "quorvalin written files 2\n";
  // After the mode come owner 0, group 0, device 1, inode 2, size 3, modification time 4 and
  // change time 5.
  const std::string good = kDigest + " 600 0 0 1 2 3 4 5 /x\n";
  struct Case {
    std::string label, text, err;
  };
  const std::vector<Case> cases = {
      {"no header", good, "not a written-files record"},
      {"JSON", "{\"files\": {}}\n", "not a written-files record"},
      {"other layout", "quorvalin written files 3\n" + good, "not a written-files record"},
      {"cut short", head + good + kDigest + " 600 0 0 1 2 3 4 5 /y", "line 3 is cut short"},
      {"short digest", head + "abc 600 0 0 1 2 3 4 5 /x\n", "line 2 is not a file record"},
      {"mode not octal", head + kDigest + " 9 0 0 1 2 3 4 5 /x\n", "line 2 is not a file record"},
      {"missing path", head + kDigest + " 600 0 0 1 2 3 4 5 \n", "line 2 is not a file record"},
      {"field missing", head + kDigest + " 600 0 0 1 2 3 4 /x\n", "line 2 is not a file record"},
      {"old layout cut", "quorvalin written files 1\n" + kDigest + " 600 0 0 1 2 3 /x\n",
       "line 2 is not a file record"},
      {"settings without path", head + good + "settings full\n", "line 3 is not a settings record"},
      {"settings empty", head + "settings  /x\n", "line 2 is not a settings record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    spit(dir / "r", c.text);
    auto got = LoadWritten(dir / "r");
    ASSERT_FALSE(got.has_value());
    // The whole text is compared, so the prefix added by loadRecord is checked along with the
    // decoder's cause.
    EXPECT_EQ(got.error().text(), "decode written-files record " + (dir / "r") + ": " + c.err);
  }
}

}  // namespace
}  // namespace quorvalin::state
