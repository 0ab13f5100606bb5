/*
 * Turns configuration text into typed values: time spans, octal permission modes, service actions
 * and host:port addresses, and supplies the defaults of unset time limits. The two YAML hooks
 * accept a scalar node, trim its text, parse it and store the result only on success, so a failed
 * read leaves the target as it was. Duration text goes through Parse, while integer nodes are
 * scaled from seconds without it. The action and address parsers report bad text with an empty
 * optional.
 */
#include "internal/config/types.h"

#include <array>
#include <limits>

#include "internal/base/text.h"
#include "internal/config/yaml.h"

namespace quorvalin::config {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// 1<<63: the magnitude of the most negative duration, one more than the most
// positive.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

struct unit {
  std::string_view name;
  uint64_t ns;
};
// Parse compares the whole unit text with each name, so "m" cannot shadow "ms" and the row order
// is free. A row's ns must not be 0, which Parse takes to mean no match.
constexpr std::array<unit, 8> kUnits = {{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\u00b5s", kMicrosecond},  // micro sign
    {"\u03bcs", kMicrosecond},  // Greek small letter mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

// A plain range test also works for the non-ASCII bytes of the micro signs, where std::isdigit
// would need a cast to unsigned char first.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Wide enough for a 25-digit fraction times the largest unit.
__extension__ typedef unsigned __int128 uint128;

base::Error invalidDuration(std::string_view text) {
  return base::Error("invalid duration " + base::quote(text));
}

}  // namespace

// Consumes s from the front, one number and unit per round, and keeps text whole for the error
// messages. "1h30m" adds 3,600,000,000,000 and 1,800,000,000,000 ns. The sign is applied once,
// after the last group.
base::Result<Duration> Duration::Parse(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and since the sign is already gone, "-0" passes
  // too.
  if (s == "0") return Duration{};
  if (s.empty()) return base::fail(invalidDuration(text));

  uint64_t total = 0;
  while (!s.empty()) {
    // Can fail only in the first round: a unit runs up to the next digit or dot, so later rounds
    // start on one.
    if (!(s[0] == '.' || isDigit(s[0]))) return base::fail(invalidDuration(text));

    // Whole part.
    uint64_t whole = 0;
    size_t wholeDigits = 0;
    while (wholeDigits < s.size() && isDigit(s[wholeDigits])) {
      uint64_t d = static_cast<uint64_t>(s[wholeDigits] - '0');
      // Tested before multiplying, so that whole * 10 + d stays within the limit and cannot wrap.
      if (whole > (kMagnitudeLimit - d) / 10) return base::fail(invalidDuration(text));
      whole = whole * 10 + d;
      ++wholeDigits;
    }
    s.remove_prefix(wholeDigits);

    // Fraction: digits beyond the 25th cannot change the whole nanoseconds of
    // any unit in practice and would overflow the exact arithmetic below.
    uint128 frac = 0;
    // The fraction is kept exactly as frac / scale: ".25s" gives 25 / 100, and 25 * 1,000,000,000
    // / 100 is 250,000,000 ns.
    uint128 scale = 1;
    size_t fracDigits = 0;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (fracDigits < s.size() && isDigit(s[fracDigits])) {
        if (fracDigits < 25) {
          frac = frac * 10 + static_cast<unsigned>(s[fracDigits] - '0');
          scale *= 10;
        }
        // Digits past the 25th are still counted, so that they are removed from s and not taken
        // for a unit.
        ++fracDigits;
      }
      s.remove_prefix(fracDigits);
    }
    // One side of the dot may be empty, as in "1.s" or ".5s", but not both.
    if (wholeDigits == 0 && fracDigits == 0) return base::fail(invalidDuration(text));

    // Unit: everything up to the next number.
    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    // A trailing bare number ends here, such as "5" or the 30 of "1h30".
    if (unitLen == 0) {
      return base::fail(base::Error("missing unit in duration " + base::quote(text)));
    }
    std::string_view unitName = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    uint64_t unitNs = 0;
    for (const unit& u : kUnits) {
      if (u.name == unitName) unitNs = u.ns;
    }
    if (unitNs == 0) {
      return base::fail(base::Error("unknown unit " + base::quote(unitName) + " in duration " +
                                    base::quote(text)));
    }

    // Dividing the limit avoids overflow in the product below; for hours the largest whole part is
    // 2562047.
    if (whole > kMagnitudeLimit / unitNs) return base::fail(invalidDuration(text));
    uint64_t v = whole * unitNs;
    // The fraction in whole nanoseconds of its unit, the remainder dropped.
    v += static_cast<uint64_t>(frac * unitNs / scale);
    if (v > kMagnitudeLimit) return base::fail(invalidDuration(text));
    total += v;
    if (total > kMagnitudeLimit) return base::fail(invalidDuration(text));
  }
  // Unsigned subtraction lets a total of 1<<63 become the most negative duration, which negating
  // an int64_t could not produce.
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kMagnitudeLimit - 1) return base::fail(invalidDuration(text));
  return Duration{static_cast<int64_t>(total)};
}

std::string Duration::String() const { return base::formatDuration(value()); }

base::Status Duration::UnmarshalYAML(const YAMLNode& node) {
  if (node.kind != YAMLNode::Kind::kScalar) return base::fail("duration must be a scalar");
  if (shortTag(node) == "!!int") {
    // An integer counts whole seconds, its digits read in base 10 (030 is 30).
    std::string digits = base::trimSpace(node.value);
    auto parsed = base::ParseInt64(digits);
    if (!parsed) return base::fail(base::wrap("invalid int duration", parsed.error()));
    const int64_t seconds = *parsed;
    constexpr int64_t kPerSecond = static_cast<int64_t>(kSecond);
    // Keeps the multiplication below from overflowing: 9223372036 seconds is the largest magnitude
    // accepted, in either sign.
    if (seconds > std::numeric_limits<int64_t>::max() / kPerSecond ||
        seconds < std::numeric_limits<int64_t>::min() / kPerSecond) {
      return base::fail(base::wrap(
          "invalid int duration",
          base::Error(std::to_string(seconds) + " seconds is out of the nanosecond range")));
    }
    ns = seconds * kPerSecond;
    return {};
  }
  auto parsed = Parse(base::trimSpace(node.value));
  if (!parsed) return base::fail(base::wrap("invalid duration " + base::quote(node.value), parsed.error()));
  *this = *parsed;
  return {};
}

base::Status PermMode::UnmarshalYAML(const YAMLNode& node) {
  if (node.kind != YAMLNode::Kind::kScalar) return base::fail("permissions must be a scalar");
  std::string text = base::trimSpace(node.value);
  // Handled before the number parser, so that a blank value means no configured mode.
  if (text.empty()) {
    Mode = 0;
    return {};
  }
  auto invalid = [&](base::Error cause) {
    return base::fail(base::wrap(
        "invalid permissions " + base::quote(text) + " (expected octal digits like 644)", cause));
  };
  // Base 8 makes 644 the mode bits 0644, which is 420 in decimal.
  auto v = base::ParseUnsigned(text, std::numeric_limits<uint32_t>::max(), 8);
  if (!v) return invalid(v.error());
  Mode = static_cast<uint32_t>(*v);
  return {};
}

std::string normalizeServiceAction(std::string_view action) {
  std::string a = base::toLower(base::trimSpace(action));
  if (a.empty()) return std::string(kDefaultServiceAction);
  return a;
}

// The enum value is the array index, so ServiceAction and kServiceActions must change together.
std::string_view serviceActionText(ServiceAction a) { return kServiceActions[static_cast<size_t>(a)]; }

// The match is exact, so "Reload" finds nothing until normalizeServiceAction has lower-cased it.
std::optional<ServiceAction> parseServiceAction(std::string_view text) {
  for (size_t i = 0; i < kServiceActions.size(); ++i) {
    if (kServiceActions[i] == text) return static_cast<ServiceAction>(i);
  }
  return std::nullopt;
}

Duration VerifyConfig::within() const { return Within.value_or(kDefaultVerifyWithin); }

Duration Hook::timeout() const { return Timeout.value_or(kDefaultHookTimeout); }

std::string_view hookOnText(HookOn on) { return on == HookOn::updated ? "updated" : "changed"; }

// "[::1]:443" gives host "::1" and port 443; "::1:443" is refused, because its host part still
// holds colons.
std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The size test comes first, so that the character after the bracket is read only if it
    // exists.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    hp.host = std::string(text.substr(1, close - 1));
    // Brackets are for IPv6 literals only.
    if (hp.host.find(':') == std::string::npos) return std::nullopt;
    portText = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = std::string(text.substr(0, colon));
    // A second colon is an IPv6 literal without its brackets.
    if (hp.host.find_first_of(":[]") != std::string::npos) return std::nullopt;
    portText = text.substr(colon + 1);
  }
  if (hp.host.empty() || hp.host.find_first_of(" \t/") != std::string::npos) return std::nullopt;
  // Limits the length as well as the value: "00443" may pass, "000443" may not.
  if (portText.size() > 5) return std::nullopt;
  auto port = base::ParseUnsigned(portText, 65535);
  if (!port || *port == 0) return std::nullopt;
  hp.port = static_cast<uint16_t>(*port);
  return hp;
}

}  // namespace quorvalin::config
