/*
 * Checks URL parsing and writing, path cleaning, path escaping and password masking, mostly with
 * tables of input and expected output. The parsing tests also write some URLs back with String,
 * which shows what survives a round trip and what does not.
 */
#include "internal/api/url.h"

#include <gtest/gtest.h>

namespace quorvalin::api {
namespace {

// Builds the expected escape apart from the code under test; c must be from 0 to 255 to stay
// within kHex.
std::string percent(int c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

TEST(ParseURL, KeepsPartsAndDecodesPathAndUserinfo) {
  // Encoded delimiters stand inside the name, password and path, so splitting after decoding would
  // put the boundaries elsewhere.
  auto u = ParseURL("HTTPS://us%3Aer:p%40ss%2Fw@[::1]:8443/a%20b/c%2Fd?x=1&y=%20#frag%21");
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_TRUE(u->HasUser);
  EXPECT_EQ(u->Username, "us:er");
  EXPECT_EQ(u->Password, "p@ss/w");
  EXPECT_EQ(u->Host, "[::1]:8443");
  EXPECT_EQ(u->Path, "/a b/c/d");
  EXPECT_EQ(u->RawQuery, "x=1&y=%20");
  EXPECT_EQ(u->Fragment, "frag%21");
  // Written back, the decoded slash of the path becomes a real one.
  EXPECT_EQ(u->String(), "https://us%3Aer:p%40ss%2Fw@[::1]:8443/a%20b/c/d?x=1&y=%20#frag%21");
  EXPECT_EQ(u->String(true), "https://us%3Aer:xxxxx@[::1]:8443/a%20b/c/d?x=1&y=%20#frag%21");
}

TEST(ParseURL, ShapesWithoutAuthority) {
  struct Case {
    std::string text;
    std::string scheme, opaque, host, path;
  };
  // The rows differ in slashes and colons: "localhost:8080" reads as scheme and opaque text, and
  // "rel/a:b" passes because its colon comes after the first slash.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"http:host", "http", "host", "", ""},
      {"localhost:8080", "localhost", "8080", "", ""},
      {"http:///only/path", "http", "", "", "/only/path"},
      {"//h:1/p", "", "", "h:1", "/p"},
      {"///p", "", "", "", "///p"},
      {"rel/a:b", "", "", "", "rel/a:b"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    // Has to stop the test on failure, since the lines below dereference u.
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.text;
    EXPECT_EQ(u->Opaque, c.opaque) << c.text;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Path, c.path) << c.text;
  }
}

TEST(ParseURL, UserWithoutPasswordHasNothingToMask) {
  auto u = ParseURL("http://alice@h/");
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->Password.has_value());
  EXPECT_EQ(u->String(true), "http://alice@h/");
  // The colon makes the password present though empty, so it is masked, unlike the missing one
  // above.
  auto empty = ParseURL("http://bob:@h/");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->String(), "http://bob:@h/");
  EXPECT_EQ(empty->String(true), "http://bob:xxxxx@h/");
}

TEST(CleanPath, Table) {
  // "a/b/../../.." climbs once more than it has elements and stays at the root. "..." and "..b"
  // are ordinary names, because only whole elements are compared.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"a/b/../../..", "/"},
      {"/api/v1/cert/../x", "/api/v1/x"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanURLPath(in), want) << in;
}

TEST(EscapePath, KeepsOnlyTheAllowedSet) {
  std::string all;
  // Covers all 256 byte values, including NUL and those of 128 or more.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string escaped = escapePath(all);
  const std::string keep =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+,/:;=@";
  std::string want;
  for (int c = 0; c < 256; ++c) {
    if (keep.find(static_cast<char>(c)) != std::string::npos) {
      want.push_back(static_cast<char>(c));
    } else {
      want += percent(c);
    }
  }
  EXPECT_EQ(escaped, want);
}

TEST(MaskPasswordText, Table) {
  // In the second row the password holds both ':' and '@', while the "b:c@d" in the query has to
  // stay. The fourth has a port and an '@' only in its path, so nothing is masked.
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p@h/x", "http://u:xxxxx@h/x"},
      {"http://u:p:q@h@i/x?a=b:c@d", "http://u:xxxxx@i/x?a=b:c@d"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h:80/u:p@x", "http://h:80/u:p@x"},
      {"no authority", "no authority"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskPasswordText(in), want) << in;
}

}  // namespace
}  // namespace quorvalin::api
