/*
 * Covers the texts and the searches together, since callers depend on both the exact wording and
 * on finding a condition through several layers.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quorvalin::base {
namespace {

TEST(ErrorTest, WrapPrefixesAndKeepsCause) {
  Error inner = sysError("open /x", ENOENT);
  // The code sits two wraps down, so is() and isErrno() must follow the cause chain twice.
  Error outer = wrap("read state file /x", wrap("layer", inner));
  EXPECT_EQ(outer.text(), "read state file /x: layer: open /x: no such file or directory");
  EXPECT_TRUE(is(outer, Code::kNotExist));
  EXPECT_FALSE(is(outer, Code::kCanceled));
  EXPECT_TRUE(isErrno(outer, ENOENT));
}

TEST(ErrorTest, JoinKeepsEachMemberInspectable) {
  Error joined = join({Error("a"), wrap("b", canceledError()), Error("c")});
  EXPECT_EQ(joined.text(), "a\nb: context canceled\nc");
  ASSERT_EQ(joined.errors().size(), 3u);
  EXPECT_TRUE(is(joined, Code::kCanceled));
  // Here the search has to go through a cause, then a member, then that member's cause.
  EXPECT_TRUE(is(wrap("poll", joined), Code::kCanceled));
  EXPECT_EQ(join({Error("only")}).text(), "only");
}

TEST(ErrorTest, SystemTextsAreLowerCase) {
  EXPECT_EQ(sysError("", EACCES).text(), "permission denied");
  // EISDIR has no condition code, but its text is still lowered and prefixed.
  EXPECT_EQ(sysError("mkdir /a", EISDIR).text(), "mkdir /a: is a directory");
  EXPECT_EQ(eofError().text(), "EOF");
  EXPECT_TRUE(is(eofError(), Code::kEOF));
}

}  // namespace
}  // namespace quorvalin::base
