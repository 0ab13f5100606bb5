/*
 * Converts between values and text without relying on the process's global locale. UTF-8 work
 * rests on decodeRune: quote, toLower and trimSpaceView test for the end of the text themselves,
 * decode one rune at a time and treat a bad byte as a unit of its own. The number parsers share
 * two error builders, which pass the rejected text through quote. The one piece of shared state is
 * a locale handle, loaded when a non-ASCII rune first needs the C library's tables.
 */
#include "internal/base/text.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>
#include <locale.h>

namespace quorvalin::base {

namespace {

// The C.UTF-8 locale gives the C library's Unicode tables for printability and
// case mapping without touching the process's global locale.
locale_t unicodeLocale() {
  // Initialized once, even when threads race here. A null handle from a failed load is kept too
  // and never retried, so callers must check for it.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool isFormatOrSeparator(char32_t r) {
  // These ranges are settled here, so the answer for them does not depend on the C library's
  // tables.
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0x110BD || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
      (r >= 0xE0020 && r <= 0xE007F)) {
    return true;
  }
  // Private use and non-characters.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xFDD0 && r <= 0xFDEF) ||
      (r & 0xFFFE) == 0xFFFE) {
    // The mask test catches the last two code points of a plane: 0x1FFFE and 0x1FFFF both reduce
    // to 0xFFFE.
    return true;
  }
  return false;
}

// Writes v / 10^prec as "<int>[.<fraction without trailing zeros>]".
void appendFixed(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  // Filling from the right keeps the fraction's leading zeros: v = 1050 with prec 3 leaves frac
  // 50, digits "050", and the result "1.05".
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

bool isPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // 0x80 to 0x9F are control codes.
  if (r < 0xA0) return false;
  if (r != 0x20 && isSpaceRune(r)) return false;
  if (isFormatOrSeparator(r)) return false;
  locale_t loc = unicodeLocale();
  // Without the locale, whatever passed the checks above counts as printable, so quote copies it
  // unescaped.
  if (loc == static_cast<locale_t>(0)) return true;
  return ::iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

// Requires pos <= s.size(); a larger pos would make the unsigned n wrap around.
DecodedRune decodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  // Size 0 would stall a loop that advances by it, so callers check for the end first.
  if (n == 0) return {0xFFFD, 0, false};
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1, true};
  // The bound is tested before the byte is read, so a sequence cut off by the end of s fails
  // without reading past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only spell runes below 0x80, which one byte
  // already covers. The bytes C2 B5 give (2 << 6) | 0x35 = 0xB5.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0xFFFD, 1, false};
    if (c0 == 0xE0 && p[1] < 0xA0) return {0xFFFD, 1, false};   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return {0xFFFD, 1, false};  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0xFFFD, 1, false};
    // After F0, a second byte below 0x90 would spell a rune under 0x10000, an overlong form.
    if (c0 == 0xF0 && p[1] < 0x90) return {0xFFFD, 1, false};
    // After F4, a second byte from 0x90 up would pass U+10FFFF, the last code point.
    if (c0 == 0xF4 && p[1] >= 0x90) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4, true};
  }
  // Stray continuation bytes and impossible lead bytes end here. Only one byte is consumed, so
  // decoding can resume at the very next one.
  return {0xFFFD, 1, false};
}

// Encodes r without checking that it is a valid code point. 0x20AC takes the three-byte branch and
// becomes E2 82 AC.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    // Each bad byte gets its own escape: a truncated E2 82 comes out as \xe2\x82.
    if (!d.valid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x80) {
          out += "\\x";
          out.push_back(kHex[(r >> 4) & 0xF]);
          out.push_back(kHex[r & 0xF]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, to_chars picks the fewest digits that read back exactly; for a double
  // they fit easily in buf.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci looks like "-1.2345e+06" or "5e-324".
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  bool eneg = es[0] == '-';
  // to_chars always writes a sign before the exponent. It is skipped here because from_chars does
  // not accept a '+'.
  std::from_chars(es.data() + 1, es.data() + es.size(), exp);
  if (eneg) exp = -exp;
  // Strip trailing zeros of the mantissa (zero itself keeps one digit).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (neg) out.push_back('-');
  // 123456 has exponent 5 and stays plain, while 1234567 has exponent 6 and becomes
  // "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00012, digits is "12" and exp is -4, so three zeros go in between.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The point falls after exp + 1 digits. 1500 has digits "15" and intLen 4, so two zeros are
  // added; 12.5 has "125" and intLen 2, so it is split.
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen);
  }
  return out;
}

// Items are neither quoted nor escaped, so one that contains a space looks like two. An empty list
// gives "[]".
std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

// The result points into s and is valid only as long as the caller's text. An invalid byte stops
// the trimming on its side.
std::string_view trimSpaceView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = decodeRune(s, start);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    DecodedRune d = decodeRune(s.substr(0, end), p);
    // The rune must end exactly at end: in "a", space, 0x80 the step back reaches the space, whose
    // size 1 falls short, so nothing is trimmed.
    if (!d.valid || p + d.size != end || !isSpaceRune(d.rune)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string toLower(std::string_view s) {
  std::string out;
  // Only a first estimate, since a lower-case form may take a different number of bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      out.push_back(s[i]);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    } else if (locale_t loc = unicodeLocale(); loc != static_cast<locale_t>(0)) {
      // Loaded only here: the C library keeps what it loads for good, and
      // ASCII text (URLs, host names) never needs it.
      r = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), loc));
    }
    appendRune(out, r);
    i += d.size;
  }
  return out;
}

Error numberSyntaxError(std::string_view text) { return Error("parsing " + quote(text) + ": invalid syntax"); }
Error numberRangeError(std::string_view text) { return Error("parsing " + quote(text) + ": value out of range"); }

Result<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // The whole text is checked before any arithmetic, so a bad character wins over overflow however
  // many digits precede it. A lone sign fails here too.
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string_view::npos) {
    return fail(numberSyntaxError(s));
  }
  uint64_t v = 0;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Rearranged from v * 10 + d > limit so that nothing can overflow. For a last digit 8 on the
    // positive side, (limit - 8) / 10 is 922337203685477579, so 9223372036854775808 is refused.
    if (v > (limit - d) / 10) return fail(numberRangeError(s));
    v = v * 10 + d;
  }
  // Negating while still unsigned lets a magnitude of 2^63 become the smallest int64.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<uint64_t> ParseUnsigned(std::string_view s, uint64_t max, int base) {
  if (s.empty()) return fail(numberSyntaxError(s));
  const auto radix = static_cast<uint64_t>(base);
  uint64_t v = 0;
  for (char c : s) {
    // In base 8 this refuses '8' and '9'. Bases above 10 do not work, as digits are taken as a run
    // starting at '0'.
    if (c < '0' || c >= '0' + base) return fail(numberSyntaxError(s));
    const auto d = static_cast<uint64_t>(c - '0');
    // d > max comes first because max - d would otherwise wrap. With max 255, "256x" fails as out
    // of range at the 6, before the x is seen.
    if (d > max || v > (max - d) / radix) return fail(numberRangeError(s));
    v = v * radix + d;
  }
  return v;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kMicrosecond = 1000;
  constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr uint64_t kSecond = 1000 * kMillisecond;
  constexpr uint64_t kMinute = 60 * kSecond;
  constexpr uint64_t kHour = 60 * kMinute;

  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negated as unsigned because the smallest int64 has no positive counterpart.
  const uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (neg) out.push_back('-');
  if (u < kSecond) {
    if (u < kMicrosecond) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < kMillisecond) {
      // The precision is the unit's power of ten in nanoseconds: 3 here, 6 for milliseconds, so
      // 1500000 prints as "1.5ms".
      appendFixed(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t hours = u / kHour;
  const uint64_t minutes = (u / kMinute) % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out.push_back('h');
  }
  // Once hours are printed, minutes follow even when zero: one hour is "1h0m0s".
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out.push_back('m');
  }
  // Takes seconds and fraction together: 3723.5 seconds leave 3.5 here and give "1h2m3.5s".
  appendFixed(out, u % kMinute, 9);
  out.push_back('s');
  return out;
}

}  // namespace quorvalin::base
