/*
 * A table of inputs and exact output bytes, run through each option alone, both together and
 * neither. It pins down that the options are independent and that bad UTF-8 is replaced byte by
 * byte.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace quorvalin::base {
namespace {

std::string literal(std::string_view s, JSONEscape opts) {
  // Starting with text in the buffer shows that the writer appends and leaves earlier content
  // alone.
  std::string out = "prefix:";
  appendJSONString(out, s, opts);
  return out;
}

TEST(JSONStringTest, Escapes) {
  const JSONEscape plain{};
  const JSONEscape html{.html = true};
  const JSONEscape separators{.lineSeparators = true};
  const JSONEscape both{.html = true, .lineSeparators = true};
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the control character case ends in a NUL byte
    // that must be counted.
    std::string in;
    JSONEscape opts;
    std::string want;
  } cases[] = {
      {"empty", "", plain, R"("")"},
      {"quote and backslash", R"(say "hi" \ bye)", plain, R"("say \"hi\" \\ bye")"},
      {"named controls", "\n\r\t", plain, R"("\n\r\t")"},
      {"other controls in lower-case hex", std::string("\b\f\x01\x1f\x00", 5), plain,
       R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"DEL and printable ASCII stay", "\x7f ~/", plain, "\"\x7f ~/\""},
      {"HTML characters kept", "<a&b>", plain, R"("<a&b>")"},
      {"HTML characters escaped", "<a&b>", html, R"("\u003ca\u0026b\u003e")"},
      {"HTML flag leaves separators", "\xe2\x80\xa8", html, "\"\xe2\x80\xa8\""},
      {"separators kept", "a\xe2\x80\xa8" "b\xe2\x80\xa9", plain, "\"a\xe2\x80\xa8" "b\xe2\x80\xa9\""},
      {"separators escaped", "a\xe2\x80\xa8" "b\xe2\x80\xa9", separators, R"("a\u2028b\u2029")"},
      {"separator flag leaves HTML", "<&>", separators, R"("<&>")"},
      {"both", "<\xe2\x80\xa9>", both, R"("\u003c\u2029\u003e")"},
      {"neighbour of a separator kept", "\xe2\x80\xaa", both, "\"\xe2\x80\xaa\""},
      {"valid multi-byte kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", both,
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92\""},
      {"invalid bytes one by one", "a\xff\xfe" "b", plain, R"("a\ufffd\ufffdb")"},
      {"truncated sequence", "\xe2\x82", plain, R"("\ufffd\ufffd")"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", both, R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation then ASCII", "\x80<", both, R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal(c.in, c.opts), "prefix:" + c.want) << c.name;
}

}  // namespace
}  // namespace quorvalin::base
