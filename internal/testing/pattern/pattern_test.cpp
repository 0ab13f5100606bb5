// The tests lean on these matches to fail when a text is wrong, so a match
// that is too lenient would hide faults: each case has a near miss.
#include "internal/testing/pattern/pattern.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvalin::pattern {
namespace {

struct MatchCase {
  std::string text;
  std::string re;
  bool full;
  bool search;
};

TEST(Pattern, FullMatchAndSearch) {
  const std::vector<MatchCase> cases = {
      {"0123456789abcdef", "[0-9a-f]{16}", true, true},
      {"0123456789abcdef0", "[0-9a-f]{16}", false, true},  // one too many: a search finds it, a full match not
      {"0123456789abcdeg", "[0-9a-f]{16}", false, false},
      {"", "[0-9]*", true, true},
      {"x: Empty reply from server", "x: (Empty reply|Recv failure).*", true, true},
      {"x: Recv failure\nmore", "x: (Empty reply|Recv failure).*", false, true},  // "." stops at a newline
      {"polled at 12:00:01Z", "at [0-9]{2}:[0-9]{2}:[0-9]{2}Z$", false, true},
      {"polled at 12:00:01Z later", "at [0-9]{2}:[0-9]{2}:[0-9]{2}Z$", false, false},
      {std::string("a\0b", 3), "b", false, true},  // searched past a NUL byte
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(FullMatch(c.text, c.re), c.full) << c.text << " ~ " << c.re;
    EXPECT_EQ(Search(c.text, c.re), c.search) << c.text << " ~ " << c.re;
  }
}

TEST(Pattern, GroupsOfAWholeMatch) {
  auto m = FullMatchGroups("at 01:02:03Z, 4 updated", "at ([0-9]{2}):([0-9]{2}):([0-9]{2})Z, ([0-9]) updated(x)?");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"at 01:02:03Z, 4 updated", "01", "02", "03", "4", ""}));
  EXPECT_FALSE(FullMatchGroups("at 01:02:03Z, 4 updated!", "at ([0-9:]+)Z, ([0-9]) updated"));
}

TEST(Pattern, ReplaceAll) {
  EXPECT_EQ(ReplaceAll("a Z  12 b Z  3 c", "Z  [0-9]+ ", "Z  N "), "a Z  N b Z  N c");
  EXPECT_EQ(ReplaceAll("no match", "[0-9]+", "N"), "no match");
  EXPECT_EQ(ReplaceAll("ab", "x*", "-"), "-a-b-");  // empty matches between bytes, as in other engines
  EXPECT_EQ(ReplaceAll("aaa", "^a", "b"), "baa");   // ^ holds at the start only
}

TEST(Pattern, APatternThatDoesNotCompileThrows) {
  EXPECT_THROW(FullMatch("x", "a{"), std::invalid_argument);
  EXPECT_THROW(Search("x", "("), std::invalid_argument);
}

}  // namespace
}  // namespace quorvalin::pattern
