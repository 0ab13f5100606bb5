/*
 * Pins the exact results of the text helpers for quoting, number formatting, trimming,
 * lowercasing, list formatting and strict integer parsing. Larger input sets sit in tables that a
 * loop walks, streaming the row's text into the failure message so a broken row can be found. The
 * parser tests build their expected errors with quote, so a change in quoting shows up there too.
 * The tests share no state and need no order.
 */
#include "internal/base/text.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace quorvalin::base {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(TextTest, FormatFloat) {
  // The rows straddle the switch to exponent form: 123456 and 0.0001 stay plain, 1e6 and 1e-5 do
  // not. The sum 0.1 + 0.2 needs 17 digits to read back as the same double.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},         {1, "1"},           {1.5, "1.5"},        {-0.5, "-0.5"},
      {2, "2"},         {-0.25, "-0.25"},   {1e6, "1e+06"},      {123456, "123456"},
      {1e-5, "1e-05"},  {0.0001, "0.0001"}, {-1e-05, "-1e-05"},  {1.23456789e8, "1.23456789e+08"},
      {1e100, "1e+100"}, {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.want;
}

TEST(TextTest, TrimAndLower) {
  EXPECT_EQ(trimSpace(" \t\n web \r\n"), "web");
  // Trimming works on characters, not bytes: em space, no-break space and ideographic space are
  // all removed.
  EXPECT_EQ(trimSpace("\xe2\x80\x83\xc2\xa0x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(toLower("RELOAD_Or_Restart"), "reload_or_restart");
  EXPECT_EQ(toLower("\xc3\x89T\xc3\x89 \xce\xa3"), "\xc3\xa9t\xc3\xa9 \xcf\x83");
  // Items are joined by a space without quoting, so an item that contains a space looks like two.
  EXPECT_EQ(formatList({"reload", "web service"}), "[reload web service]");
  EXPECT_EQ(formatList({}), "[]");
}

TEST(TextTest, ParseInt64IsStrict) {
  EXPECT_EQ(ParseInt64("-1"), -1);
  EXPECT_EQ(ParseInt64("+42"), 42);
  EXPECT_EQ(ParseInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  for (const char* bad : {"", "-", " 1", "1 ", "0x10", "1_000", "12a", "+-1"}) {
    auto got = ParseInt64(bad);
    // ASSERT leaves the test here, so error() is not called on a successful result.
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(), "parsing " + quote(bad) + ": invalid syntax");
  }
  // Both limits are passed by one. In the last input the zeros after the sign are accepted as
  // syntax, and the error quotes the text as given.
  for (const char* big : {"9223372036854775808", "-9223372036854775809", "+00099999999999999999999"}) {
    auto got = ParseInt64(big);
    ASSERT_FALSE(got.has_value()) << big;
    EXPECT_EQ(got.error().text(), "parsing " + quote(big) + ": value out of range");
  }
}

TEST(TextTest, ParseUnsignedIsStrict) {
  constexpr uint64_t kAny = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    // Inclusive: with 65535, "65535" parses and "65536" is out of range.
    uint64_t max;
    int base;
    std::optional<uint64_t> want;  // nothing: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"0", kAny, 10, 0, ""},
      {"007", kAny, 10, 7, ""},
      {"18446744073709551615", kAny, 10, kAny, ""},
      {"65535", 65535, 10, 65535, ""},
      {"644", 0xffffffff, 8, 0644, ""},
      {"37777777777", 0xffffffff, 8, 0xffffffff, ""},
      {"", kAny, 10, std::nullopt, "invalid syntax"},
      {"+1", kAny, 10, std::nullopt, "invalid syntax"},
      {"-0", kAny, 10, std::nullopt, "invalid syntax"},
      {" 1", kAny, 10, std::nullopt, "invalid syntax"},
      {"1 ", kAny, 10, std::nullopt, "invalid syntax"},
      {"1_000", kAny, 10, std::nullopt, "invalid syntax"},
      {"0x10", kAny, 10, std::nullopt, "invalid syntax"},
      {"Ù¡", kAny, 10, std::nullopt, "invalid syntax"},  // ARABIC-INDIC DIGIT ONE
      {"8", kAny, 8, std::nullopt, "invalid syntax"},
      {"18446744073709551616", kAny, 10, std::nullopt, "value out of range"},
      {"65536", 65535, 10, std::nullopt, "value out of range"},
      {"1", 0, 10, std::nullopt, "value out of range"},
      {"40000000000", 0xffffffff, 8, std::nullopt, "value out of range"},
      // Read left to right: the range is passed before the bad character.
      {"99999999999999999999x", kAny, 10, std::nullopt, "value out of range"},
      {"x99999999999999999999", kAny, 10, std::nullopt, "invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseUnsigned(c.text, c.max, c.base);
    // Tests whether a value is wanted, not whether it is nonzero, so the row wanting 0 takes the
    // success branch.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().text(), "parsing " + quote(c.text) + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace quorvalin::base
