#include "internal/overview/unitfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::overview {
namespace {

using A = Assignment;

TEST(ParseSystemdFile, SyntaxOfUnitFiles) {
  constexpr SystemdFile unit = SystemdFile::unit;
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

  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSystemdFile(c.text, c.kind), c.want) << c.name;
  }
}

// What systemd 252's EnvironmentFile= makes of each form (the package check
// compares the same forms with a real systemd).
TEST(ParseEnvironmentFile, ReadsAsTheServiceManagerDoes) {
  using I = IgnoredLine;
  struct Case {
    const char* name;
    std::string text;
    std::vector<A> vars;
    std::vector<I> ignored;
  };
  const std::string exportReason = "\"export SSL_CERT_FILE\": systemd takes no \"export\" and ignores the line; write SSL_CERT_FILE=... "
      "without it";
  const std::vector<Case> cases = {
      {"plain lines, blanks around the key and before the value", "A=1\n  B = two words \nC=\n",
       {{"", "A", "1"}, {"", "B", "two words"}, {"", "C", ""}}, {}},
      {"export is part of the name, which systemd refuses", "export SSL_CERT_FILE=/ca.pem\nD=4\n",
       {{"", "D", "4"}}, {{1, "export SSL_CERT_FILE", exportReason}}},
      {"names systemd refuses", "1A=x\nA-B=x\nA B=x\n[x]=1\n=a=b\n", {},
       {{1, "1A", "\"1A\" is no variable name to systemd (letters, digits and \"_\", not starting with a digit): it "
                 "ignores the line"},
        {2, "A-B", "\"A-B\" is no variable name to systemd (letters, digits and \"_\", not starting with a digit): "
                   "it ignores the line"},
        {3, "A B", "\"A B\" is no variable name to systemd (letters, digits and \"_\", not starting with a digit): "
                   "it ignores the line"},
        {4, "[x]", "\"[x]\" is no variable name to systemd (letters, digits and \"_\", not starting with a digit): "
                   "it ignores the line"},
        {5, "=a", "\"=a\" is no variable name to systemd (letters, digits and \"_\", not starting with a digit): "
                  "it ignores the line"}}},
      {"lines without an equals sign", "JUSTANAME\n=\nLAST", {},
       {{1, "JUSTANAME", "\"JUSTANAME\" has no \"=\": systemd ignores the line"},
        {2, "=", "nothing before \"=\": systemd ignores the line"},
        {3, "LAST", "\"LAST\" has no \"=\": systemd ignores the line"}}},
      // After a closing quote a quote opens again; inside an unquoted part it is a character.
      {"quotes, and parts that run together", "A=\"x y\"\nB='x y'\nC=\"a\"b'c'\nD=a \"b\"\nE=\"\"\nF=\"x\"  \n",
       {{"", "A", "x y"}, {"", "B", "x y"}, {"", "C", "ab'c'"}, {"", "D", "a \"b\""}, {"", "E", ""}, {"", "F", "x"}},
       {}},
      {"escapes in double quotes", "A=\"q\\\"b\\\\s\\$d\\n\"\n", {{"", "A", "q\"b\\s$d\\n"}}, {}},
      {"escapes outside quotes, continuation lines", "A=a\\ b\\\\c\nB=one \\\ntwo\nC='x\ny'\nD=4\n",
       {{"", "A", "a b\\c"}, {"", "B", "one two"}, {"", "C", "x\ny"}, {"", "D", "4"}}, {}},
      {"comments only at a line's start; a backslash runs one on", "#A=1\n ;B=2\nC=3 # not one\n# x \\\nD=4\nE=5\n",
       {{"", "C", "3 # not one"}, {"", "E", "5"}},
       {{5, "", "the comment on line 4 ends in a backslash, so systemd takes this line as part of it"}}},
      {"trailing blanks of an unquoted value chomped, CRLF", "A=1  \r\nB=2\t\r\n", {{"", "A", "1"}, {"", "B", "2"}}, {}},
      {"a later assignment replaces the earlier", "A=1\nB=2\nA=3\n", {{"", "A", "3"}, {"", "B", "2"}}, {}},
      {"unterminated quote runs to the end", "A=\"open\nB=2\n", {{"", "A", "open\nB=2\n"}}, {}},
  };
  for (const Case& c : cases) {
    const EnvironmentFile got = ParseEnvironmentFile(c.text);
    EXPECT_EQ(got.vars, c.vars) << c.name;
    EXPECT_EQ(got.ignored, c.ignored) << c.name;
    EXPECT_FALSE(got.refused.has_value()) << c.name;
  }
  const EnvironmentFile bad = ParseEnvironmentFile("A=1\nB=caf\xe9\n");
  ASSERT_TRUE(bad.refused.has_value());
  EXPECT_EQ(*bad.refused, (I{2, "B", "not valid UTF-8: systemd takes none of this file's variables"}));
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
