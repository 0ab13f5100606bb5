/*
 * Runs readPasswordFile on real files in a temporary directory and compares the view or the whole
 * error text with what is expected. Accepted contents, refused files and the ownership rule for
 * root each have a test. The modes are set with chmod after the write, because the reader looks at
 * them before it reads a byte.
 */
#include "internal/agent/secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/agent/testutil_test.h"

namespace quorvalin::agent {
namespace {

TEST(PasswordFile, OneTrailingLineFeedGoesAndNothingElse) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Two line feeds leave one in the password, and a carriage return stays. The last case fills the
  // limit exactly: 1025 bytes on disk, 1024 after the line feed goes.
  const Case cases[] = {
      {"line feed", "changeit\n", "changeit"},
      {"no line feed", "changeit", "changeit"},
      {"two line feeds", "changeit\n\n", "changeit\n"},
      {"blanks and a carriage return kept", " pass word \r\n", " pass word \r"},
      {"1 KiB and a line feed", std::string(1024, 'p') + "\n", std::string(1024, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("pass", c.content);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto pass = readPasswordFile(path);
    ASSERT_TRUE(pass) << pass.error().text();
    EXPECT_EQ(pass->view(), c.want);
  }
}

// Texts are compared whole, so an error that quoted any of the file's bytes would fail here.
TEST(PasswordFile, RefusedFilesSayWhyWithoutTheirBytes) {
  testutil::TempDir dir;
  const std::string path = dir / "pass";
  struct Case {
    const char* name;
    std::string content;
    uint32_t mode;
    std::string want;
  };
  const Case cases[] = {
      {"readable by group", "secret-bytes\n", 0640,
       "password file " + path + " is readable or writable by group or others; run: chmod go-rwx " + path},
      {"writable by others", "secret-bytes\n", 0602,
       "password file " + path + " is readable or writable by group or others; run: chmod go-rwx " + path},
      {"empty", "", 0600, "password file " + path + " is empty"},
      {"a line feed alone", "\n", 0600, "password file " + path + " is empty"},
      {"over 1 KiB", std::string(1025, 's'), 0600, "password file " + path + " is over 1 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("pass", c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto pass = readPasswordFile(path);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().text(), c.want);
  }
  auto missing = readPasswordFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open password file " + (dir / "none") + ": no such file or directory");
  // A directory opens read-only without error, so the refusal comes from the file type check,
  // which runs before the mode is looked at.
  auto folder = readPasswordFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "password file " + dir.path() + " is not a regular file");
}

TEST(PasswordFile, AsRootAFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "NOT TESTED: needs root, whose rule this is";
  testutil::TempDir dir;
  const std::string path = dir.write("pass", "secret\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // A group of -1 leaves the group as it is. Mode 0600 passes the permission check, so only the
  // owner can cause the refusal.
  ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  auto pass = readPasswordFile(path);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().text(),
            "password file " + path + " is owned by uid 65534, not root; run: chown root " + path);
}

}  // namespace
}  // namespace quorvalin::agent
