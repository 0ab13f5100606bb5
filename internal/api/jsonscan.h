// The tokens of a JSON text (RFC 8259, strict, UTF-8 checked), read from a view
// of the whole text. Strings are decoded straight into the caller's string, so
// a large one is copied once, from the body to where it belongs. Errors carry
// the byte position and the wording the answer decoder has always reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvalin::api {

enum class Token : uint8_t {
  kBeginArray,
  kEndArray,
  kBeginObject,
  kEndObject,
  kNameSeparator,
  kValueSeparator,
  kString,  // only its opening quote is read; see JSONScanner::next
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,      // the end of the text, or a NUL byte outside a string
  kInvalid,  // a malformed token; the scanner keeps what was wrong
  kValue,    // never read: what a value may start with, for errors only
  kNone,     // never read: nothing in particular expected, for errors only
};

// JSON white space.
inline bool isJSONSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class JSONScanner {
 public:
  explicit JSONScanner(std::string_view text) : text_(text) {}

  // Reads the first token: white space and a byte order mark may come before it.
  [[nodiscard]] Token first();
  // Reads the next token, white space skipped. Of a string only the opening
  // quote is read: readString or skipString must read the rest before the
  // next token.
  [[nodiscard]] Token next();
  // next(), with a string read whole: kInvalid when the string is malformed.
  [[nodiscard]] Token nextWhole();

  // Skips white space and reads the next byte when it is `a` or `b` (both
  // punctuation; b may be left out), returning it; 0 when it is not, with
  // nothing but the white space read. A quick way past the punctuation
  // between values; next() tells what stands there instead.
  [[nodiscard]] char take(char a, char b = 0) {
    while (pos_ < text_.size() && isJSONSpace(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return 0;
    const char c = text_[pos_];
    if (c != a && (c != b || b == 0)) return 0;
    position_ = ++pos_;
    return c;
  }

  // Reads the rest of the string just opened when it is `word` as it stands
  // (plain ASCII, not empty, no escapes); false, with nothing read, when it
  // is not.
  [[nodiscard]] bool takeWord(std::string_view word) {
    const size_t end = pos_ + word.size();
    if (end >= text_.size() || text_[pos_] != word[0] || text_[end] != '"') return false;
    for (size_t k = 1; k < word.size(); ++k) {
      if (text_[pos_ + k] != word[k]) return false;
    }
    pos_ = position_ = end + 1;
    return true;
  }

  // Reads the rest of the string just opened, appending its decoded text to
  // out; false when the string is malformed.
  [[nodiscard]] bool readString(std::string& out);
  [[nodiscard]] bool skipString();
  // readString for a member name: name views the body when the string has no
  // escapes, scratch otherwise.
  [[nodiscard]] bool readName(std::string& scratch, std::string_view& name);

  // Whether the number just read is beyond the range of a double and directly
  // followed by one of + - . e E.
  [[nodiscard]] bool hugeNumberWithTail() const;

  // The error for the token just read where `expected` was wanted (kNone: a
  // malformed value; kValue: the start of a value), in the grammar's
  // `context`: "value", "object key", "object separator", "object", "array".
  [[nodiscard]] base::Error unexpected(Token got, std::string_view context, Token expected) const;

 private:
  Token fail(size_t at, const char* message);
  bool failString(size_t at, const char* message);
  bool skipBOM();
  Token literal(size_t at, std::string_view word, Token token);
  Token number(size_t at);
  bool string(std::string* out);
  bool decodeString(size_t i, std::string* out);
  size_t plainRun(size_t i) const;
  bool escape(size_t& i, std::string* out);
  bool unicodeEscape(size_t& i, std::string* out);
  bool hex4(size_t at, char32_t& value);
  bool utf8Sequence(size_t& i);
  size_t closingQuote() const;
  std::string lastRead() const;

  std::string_view text_;
  size_t pos_ = 0;  // the next byte to read
  // Bytes read up to the end of the last token or up to its bad byte, the
  // end of the text counting as one more: the position errors name.
  size_t position_ = 0;
  size_t lastStart_ = 0;      // where the last string or number began
  size_t numberEnd_ = 0;      // where the last number ended
  const char* message_ = "";  // what was wrong with the last kInvalid token
  bool escaped_ = false;      // the last string had an escape
};

}  // namespace quorvalin::api
