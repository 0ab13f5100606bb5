// Exact text helpers for the program's message formats.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::base {

// A text in double quotes with backslash escapes, as the "%q" placeholder prints
// it: \" \\ \a \b \f \n \r \t \v; other non-printable runes as \xNN (below
// U+0080), \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN.
[[nodiscard]] std::string quote(std::string_view s);

// A floating-point number as the "%v" placeholder prints it: the shortest form
// that reads back as the same value; exponent form ("1e+06", "-1e-05") when the
// decimal exponent is below -4 or at least 6; "+Inf", "-Inf", "NaN".
[[nodiscard]] std::string formatFloat(double v);

// A time span in its text form: "0s", "100ns", "250µs", "1.5ms", "10s", "5m0s",
// "72h3m0.5s", with a leading "-" when negative; fractions without trailing
// zeros. The configuration's durations and the log's duration values both
// print this way.
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds d);

// A list of texts as "%v" prints it: "[a b c]".
[[nodiscard]] std::string formatList(const std::vector<std::string>& items);

// True for runes with the Unicode White_Space property.
[[nodiscard]] bool isSpaceRune(char32_t r);

// Printable as the quoting rules see it: letters, marks, numbers, punctuation,
// symbols and the ASCII space; other spaces, controls and format runes are not.
[[nodiscard]] bool isPrintRune(char32_t r);

// Removes leading and trailing Unicode white space.
[[nodiscard]] std::string trimSpace(std::string_view s);
// The same as a view into s, for texts too large to copy.
[[nodiscard]] std::string_view trimSpaceView(std::string_view s);

// Unicode lower-casing, rune by rune (simple case mapping). Invalid UTF-8 bytes
// are kept as they are.
[[nodiscard]] std::string toLower(std::string_view s);

// Decodes the UTF-8 rune at s[pos]. Returns the rune and its length in bytes;
// an invalid or truncated sequence gives U+FFFD with length 1.
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};
[[nodiscard]] DecodedRune decodeRune(std::string_view s, size_t pos);
// Appends the UTF-8 encoding of r.
void appendRune(std::string& out, char32_t r);

// Strict decimal parse: an optional sign and digits only, within int64 range.
// Fails with "parsing %q: value out of range" for a well-formed number beyond
// the range and "parsing %q: invalid syntax" for anything else.
[[nodiscard]] Result<int64_t> ParseInt64(std::string_view s);
// Strict unsigned parse: digits of the base (10 or 8) only, no sign, no space,
// at most max. Read left to right, it fails with "parsing %q: invalid syntax"
// at the first character that is no digit (or for empty text) and with
// "parsing %q: value out of range" as soon as the value passes max.
[[nodiscard]] Result<uint64_t> ParseUnsigned(std::string_view s, uint64_t max = UINT64_MAX, int base = 10);
// The two failures of the number parsers, for parsers of other forms.
[[nodiscard]] Error numberSyntaxError(std::string_view text);
[[nodiscard]] Error numberRangeError(std::string_view text);

}  // namespace quorvalin::base
