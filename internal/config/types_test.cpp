#include "internal/config/types.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/config/testutil_test.h"

namespace quorvalin::config {
namespace {

using testutil::loadError;
using testutil::loadText;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

struct ParseCase {
  std::string text;
  int64_t ns;
};

TEST(DurationParse, AcceptsTheDurationGrammar) {
  const ParseCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"30s", 30 * kSec},
      {"5m", 5 * kMin},
      {"1h30m", 90 * kMin},
      {"1.5h", 90 * kMin},
      {"300ms", 300'000'000},
      {"2h45m10.5s", 2 * kHour + 45 * kMin + 10 * kSec + kSec / 2},
      {".5s", kSec / 2},
      {"5.s", 5 * kSec},
      {"+5s", 5 * kSec},
      {"-1.5s", -(kSec + kSec / 2)},
      {"1ns", 1},
      {"1us", 1000},
      {"1\u00b5s", 1000},  // micro sign
      {"1\u03bcs", 1000},  // Greek mu
      {"1.5ms", 1'500'000},
      {"10s10s", 20 * kSec},
      // A fraction is cut to whole nanoseconds of its unit.
      {"1.0000000009s", kSec},
      {"0.1234567891ms", 123456},
      {"0.3333333333333333333333333333h", kHour / 3 - 1},
      {"9223372036854775807ns", kMaxNs},
      {"-9223372036854775808ns", kMinNs},
      {"2562047h47m16.854775807s", kMaxNs},
  };
  for (const auto& c : cases) {
    auto d = Duration::Parse(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->ns, c.ns) << c.text;
  }
}

struct ParseErrorCase {
  std::string text;
  std::string error;
};

TEST(DurationParse, RejectsWithTheReason) {
  const ParseErrorCase cases[] = {
      {"", R"(invalid duration "")"},
      {"+", R"(invalid duration "+")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1h-5m", R"(unknown unit "h-" in duration "1h-5m")"},
      {"30", R"(missing unit in duration "30")"},
      {"1.5", R"(missing unit in duration "1.5")"},
      {"1..5s", R"(missing unit in duration "1..5s")"},
      {"5x", R"(unknown unit "x" in duration "5x")"},
      {"5 s", R"(unknown unit " s" in duration "5 s")"},
      {"1e3s", R"(unknown unit "e" in duration "1e3s")"},
      {"5S", R"(unknown unit "S" in duration "5S")"},
      {"1\u00b5", R"(unknown unit "µ" in duration "1µ")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999ns", R"(invalid duration "99999999999999999999ns")"},
      {"5000000h5000000h", R"(invalid duration "5000000h5000000h")"},
  };
  for (const auto& c : cases) {
    auto d = Duration::Parse(c.text);
    ASSERT_FALSE(d.has_value()) << c.text << " gave " << d->ns;
    EXPECT_EQ(d.error().text(), c.error) << c.text;
  }
}

TEST(DurationString, WritesTheTextForm) {
  const ParseCase cases[] = {
      {"0s", 0},
      {"1ns", 1},
      {"999ns", 999},
      {"1\u00b5s", 1000},
      {"1.5\u00b5s", 1500},
      {"250\u00b5s", 250'000},
      {"1.5ms", 1'500'000},
      {"999.999999ms", 999'999'999},
      {"1s", kSec},
      {"1.000000001s", kSec + 1},
      {"10s", 10 * kSec},
      {"5m0s", 5 * kMin},
      {"1h0m0s", kHour},
      {"1h0m0.001s", kHour + 1'000'000},
      {"72h3m0.5s", 72 * kHour + 3 * kMin + kSec / 2},
      {"-1.5s", -(kSec + kSec / 2)},
      {"-250\u00b5s", -250'000},
      {"2562047h47m16.854775807s", kMaxNs},
      {"-2562047h47m16.854775808s", kMinNs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration{c.ns}.String(), c.text) << c.ns;
    // The text form reads back as the same span.
    auto back = Duration::Parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->ns, c.ns) << c.text;
  }
}

// The duration hook, through a real file: the value is written as the server
// timeout of an otherwise valid configuration.
std::string withTimeout(const std::string& value) {
  return "server:\n"
         "  base_url: https://certs.example.net\n"
         "  timeout: " +
         value +
         "\n"
         "ssl:\n"
         "  - name: web\n"
         "    path:\n"
         "      full: /etc/ssl/web.pem\n";
}

TEST(DurationHook, DecodesIntegersAsSecondsAndTextAsDurations) {
  const ParseCase cases[] = {
      {"30", 30 * kSec},
      {"030", 30 * kSec},  // an integer's digits are read in base 10
      {"+7", 7 * kSec},
      {"!!int 45", 45 * kSec},
      {"!!int \"45\"", 45 * kSec},
      {"90s", 90 * kSec},
      {"1m30s", 90 * kSec},
      {"\"  1m30s  \"", 90 * kSec},
      {"\"\\u00a01m30s\\u3000\"", 90 * kSec},  // Unicode blanks are trimmed too
      {"'90s'", 90 * kSec},
      {"!!str 90s", 90 * kSec},
      // Null, nothing at all and zero leave the field zero: the default applies.
      {"~", 10 * kSec},
      {"null", 10 * kSec},
      {"", 10 * kSec},
      {"0s", 10 * kSec},
      {"0", 10 * kSec},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(withTimeout(c.text));
    ASSERT_TRUE(cfg.has_value()) << c.text << ": " << cfg.error().text();
    EXPECT_EQ((*cfg)->Server.Timeout.ns, c.ns) << c.text;
  }
}

TEST(DurationHook, ReportsBadValuesAlone) {
  const ParseErrorCase cases[] = {
      {"\"30\"", R"(invalid duration "30": missing unit in duration "30")"},
      {"1.5", R"(invalid duration "1.5": missing unit in duration "1.5")"},
      {"!!float 2", R"(invalid duration "2": missing unit in duration "2")"},
      {"\" 5x \"", R"(invalid duration " 5x ": unknown unit "x" in duration "5x")"},
      {"true", R"(invalid duration "true": invalid duration "true")"},
      {"0x1E", R"(invalid int duration: parsing "0x1E": invalid syntax)"},
      {"0o17", R"(invalid int duration: parsing "0o17": invalid syntax)"},
      {"!!int abc", R"(invalid int duration: parsing "abc": invalid syntax)"},
      {"99999999999999999999",
       R"(invalid int duration: parsing "99999999999999999999": value out of range)"},
      {"9223372037",
       "invalid int duration: 9223372037 seconds is out of the nanosecond range"},
      {"-9223372037",
       "invalid int duration: -9223372037 seconds is out of the nanosecond range"},
      {"[1]", "duration must be a scalar"},
      {"{s: 1}", "duration must be a scalar"},
      {"\n    - 1", "duration must be a scalar"},
      // A negative span is kept and fails validation.
      {"-5s", "server.timeout must be > 0"},
      {"-1", "server.timeout must be > 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadError(withTimeout(c.text)), c.error) << c.text;
  }
}

TEST(DurationHook, LargestIntegerDurationFits) {
  auto cfg = loadText("poll_interval: 9223372036\n" + std::string(testutil::kValidBase));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ((*cfg)->PollInterval.ns, 9223372036 * kSec);
}

std::string withPermissions(const std::string& value) {
  return std::string(testutil::kValidBase) +
         "    access:\n"
         "      permissions: " +
         value + "\n";
}

TEST(PermModeHook, ReadsOctalTextWhateverTheTag) {
  struct Case {
    std::string text;
    uint32_t mode;
  };
  const Case cases[] = {
      {"640", 0640},        {"0640", 0640},       {"\"640\"", 0640}, {"'0640'", 0640},
      {"\" 755 \"", 0755},  {"!!str 600", 0600},  {"0", 0},          {"\"\"", 0},
      {"\"  \"", 0},        {"~", 0},             {"", 0},           {"37777777777", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(withPermissions(c.text));
    ASSERT_TRUE(cfg.has_value()) << c.text << ": " << cfg.error().text();
    EXPECT_EQ((*cfg)->SSL.at(0).Access.Permissions.Mode, c.mode) << c.text;
  }
}

TEST(PermModeHook, RejectsAnythingButOctalDigits) {
  const ParseErrorCase cases[] = {
      {"8", R"(invalid permissions "8" (expected octal digits like 644): parsing "8": invalid syntax)"},
      {"0o640",
       R"(invalid permissions "0o640" (expected octal digits like 644): parsing "0o640": invalid syntax)"},
      {"-1", R"(invalid permissions "-1" (expected octal digits like 644): parsing "-1": invalid syntax)"},
      {"\"6 44\"",
       R"(invalid permissions "6 44" (expected octal digits like 644): parsing "6 44": invalid syntax)"},
      {"rw-r--r--",
       R"(invalid permissions "rw-r--r--" (expected octal digits like 644): parsing "rw-r--r--": invalid syntax)"},
      {"40000000000",
       R"(invalid permissions "40000000000" (expected octal digits like 644): parsing "40000000000": value out of range)"},
      {"{mode: 644}", "permissions must be a scalar"},
      {"[644]", "permissions must be a scalar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadError(withPermissions(c.text)), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quorvalin::config
