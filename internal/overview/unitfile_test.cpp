#include "internal/overview/unitfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::overview {
namespace {

using A = Assignment;

TEST(ParseSystemdFile, SyntaxOfUnitAndEnvironmentFiles) {
  constexpr SystemdFile unit = SystemdFile::unit;
  constexpr SystemdFile env = SystemdFile::environment;
  struct Case {
    const char* name;
    SystemdFile kind;
    std::string text;
    std::vector<A> want;
  };
  const std::vector<Case> cases = {
      {"assignments in their sections", unit,
       "Before=x\n[Unit]\nDescription=d\n[Service]\nUMask=0077\n[Install]\nWantedBy=multi-user.target",
       {{"", "Before", "x"}, {"[Unit]", "Description", "d"}, {"[Service]", "UMask", "0077"},
        {"[Install]", "WantedBy", "multi-user.target"}}},
      {"white space around key, value and line; CRLF", unit, "[Service]\r\n  ProtectHome = read-only \r\n",
       {{"[Service]", "ProtectHome", "read-only"}}},
      {"comments and empty lines", unit, "[Service]\n# A=1\n; B=2\n\n   \n  # C=3\nD=4 # not a comment\n",
       {{"[Service]", "D", "4 # not a comment"}}},
      {"a heading is the whole trimmed line", unit, "[Service] \nA=1\n[ Service]\nB=2\n",
       {{"[Service]", "A", "1"}, {"[ Service]", "B", "2"}}},
      {"no key, no equals sign", unit, "[Service]\n=1\nReadWritePaths\nA==b=c\n", {{"[Service]", "A", "=b=c"}}},
      {"an empty value is an assignment", unit, "[Service]\nReadOnlyPaths=\n", {{"[Service]", "ReadOnlyPaths", ""}}},
      {"quotes stay in unit values", unit, "[Service]\nEnvironment=\"A=1\"\n",
       {{"[Service]", "Environment", "\"A=1\""}}},
      {"a backslash stays and ends no line", unit, "[Service]\nReadWritePaths=/a \\\n  /b\nX=c\\td\n",
       {{"[Service]", "ReadWritePaths", "/a \\"}, {"[Service]", "X", "c\\td"}}},
      {"export is a key like any other in a unit", unit, "[Service]\nexport A=1\n",
       {{"[Service]", "export A", "1"}}},

      {"environment lines", env, "A=1\nB = two words \nC=\n", {{"", "A", "1"}, {"", "B", "two words"}, {"", "C", ""}}},
      {"export before the name", env, "export https_proxy=http://p:3128\nexport  B=2\n",
       {{"", "https_proxy", "http://p:3128"}, {"", "B", "2"}}},
      {"one pair of matching quotes dropped", env,
       "A=\"x y\"\nB='x y'\nC=\"x'\nD=\"\nE=\"\"\nF=\"'q'\"\nG=a\"b\"\n",
       {{"", "A", "x y"}, {"", "B", "x y"}, {"", "C", "\"x'"}, {"", "D", "\""}, {"", "E", ""}, {"", "F", "'q'"},
        {"", "G", "a\"b\""}}},
      {"no escapes inside quotes", env, "A=\"a\\\"b\"\nB=a\\nb\n", {{"", "A", "a\\\"b"}, {"", "B", "a\\nb"}}},
      {"no continuation lines", env, "A=one \\\ntwo\nB=2\n", {{"", "A", "one \\"}, {"", "B", "2"}}},
      {"comments, headings and lines without a name", env, "# A=1\n;B=2\n[Service]\n=3\nexport\nC=4\n",
       {{"", "C", "4"}}},
      {"no sections in an environment file", env, "[x]=1\n", {{"", "[x]", "1"}}},
      {"last line without a line feed", env, "A=1\nB=2", {{"", "A", "1"}, {"", "B", "2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSystemdFile(c.text, c.kind), c.want) << c.name;
  }
}

TEST(PathWords, PrefixesDroppedWordsSplitOnWhiteSpace) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"/a /b", {"/a", "/b"}}, Case{"-/var/lib/x\t+/run/y", {"/var/lib/x", "/run/y"}},
                        Case{"-+/both  -", {"/both"}}, Case{"", {}}, Case{"a\\ b", {"a\\", "b"}}}) {
    EXPECT_EQ(PathWords(c.value), c.want) << c.value;
  }
}

// Only what the caller's environment leaves unset or empty is taken over.
TEST(ApplyEnvFile, FillsUnsetAndEmptyVariablesOnly) {
  tempdir::TempDir dir;
  const std::string path =
      dir.write("env", "QVL_TEST_UNSET=\"from file\"\nQVL_TEST_EMPTY=filled\nQVL_TEST_SET=ignored\n");
  ::unsetenv("QVL_TEST_UNSET");
  ::setenv("QVL_TEST_EMPTY", "", 1);
  ::setenv("QVL_TEST_SET", "kept", 1);
  ASSERT_TRUE(ApplyEnvFile(path).has_value());
  EXPECT_STREQ(std::getenv("QVL_TEST_UNSET"), "from file");
  EXPECT_STREQ(std::getenv("QVL_TEST_EMPTY"), "filled");
  EXPECT_STREQ(std::getenv("QVL_TEST_SET"), "kept");
  for (const char* name : {"QVL_TEST_UNSET", "QVL_TEST_EMPTY", "QVL_TEST_SET"}) ::unsetenv(name);

  auto missing = ApplyEnvFile(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text().rfind("read env file " + (dir / "none") + ": ", 0), 0u) << missing.error().text();
}

}  // namespace
}  // namespace quorvalin::overview
