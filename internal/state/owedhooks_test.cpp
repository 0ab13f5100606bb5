/*
 * Exercises the owed-hooks file through its public functions, on real files in a temporary folder.
 * One test follows a single path from missing to written to removed; the other feeds hand-written
 * contents to the loader and compares the complete error text.
 */
#include "internal/state/owedhooks.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::state {
namespace {

using tempdir::TempDir;

TEST(OwedHooksTest, LoadBackWhatWasSavedAndNothingOwedLeavesNoFile) {
  TempDir dir;
  const std::string path = OwedHooksPath(dir / "state.json");
  EXPECT_EQ(path, dir / "state.json.owed-hooks");
  auto none = LoadOwedHooks(path);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->empty());

  // Fields with the separators and the escape character in them.
  const OwedHooks owed{{"web", {"/usr/local/sbin/push", "--pool", "a\tb", "100%", "two\nlines", ""}},
                       {"web", {"/bin/true"}},
                       {"api\t#2", {"/opt/hook"}}};
  ASSERT_TRUE(SaveOwedHooks(path, owed).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so 0600 must match
  // exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = LoadOwedHooks(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, owed);

  ASSERT_TRUE(SaveOwedHooks(path, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The file is already gone here, so unlink meets ENOENT, which must not be an error.
  ASSERT_TRUE(SaveOwedHooks(path, {}).has_value());
}

TEST(OwedHooksTest, BrokenRecordsAreRefusedWithTheirPath) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string why;
  };
  // Each content gets past the checks before the one it names: the third has a valid header and a
  // complete line, and fails only at "%2".
  for (const Case& c : {Case{"quorvalin owed actions 1\nnginx\n", "not an owed-hooks record"},
                        Case{"quorvalin owed hooks 1\nweb\t/bin/true", "a line is cut short"},
                        Case{"quorvalin owed hooks 1\nweb\t/bin/%2\n", "a field has a broken escape"},
                        Case{"quorvalin owed hooks 1\nweb\n", "a hook has no command"}}) {
    const std::string path = dir.write("state.json.owed-hooks", c.content);
    auto got = LoadOwedHooks(path);
    ASSERT_FALSE(got.has_value()) << c.content;
    EXPECT_EQ(got.error().text(), "decode owed hooks " + path + ": " + c.why);
  }
}

}  // namespace
}  // namespace quorvalin::state
