#include "internal/api/jsonscan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quorvalin::api {
namespace {

// Longest reason passed on: the text quoted from the body can be long.
constexpr size_t kMaxReasonSize = 256;

constexpr const char* kBadUTF8 = "invalid string: ill-formed UTF-8 byte";
constexpr const char* kBadEscape = "invalid string: forbidden character after backslash";
constexpr const char* kBadHex = "invalid string: '\\u' must be followed by 4 hex digits";
constexpr const char* kLoneHigh = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
constexpr const char* kLoneLow = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";

constexpr std::array<const char*, 32> kControlMessages = {
    "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
    "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
    "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
    "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
    "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
    "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
    "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
    "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
    "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b",
    "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t",
    "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n",
    "invalid string: control character U+000B (VT) must be escaped to \\u000B",
    "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f",
    "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r",
    "invalid string: control character U+000E (SO) must be escaped to \\u000E",
    "invalid string: control character U+000F (SI) must be escaped to \\u000F",
    "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
    "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
    "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
    "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
    "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
    "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
    "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
    "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
    "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
    "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
    "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
    "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
    "invalid string: control character U+001C (FS) must be escaped to \\u001C",
    "invalid string: control character U+001D (GS) must be escaped to \\u001D",
    "invalid string: control character U+001E (RS) must be escaped to \\u001E",
    "invalid string: control character U+001F (US) must be escaped to \\u001F",
};

// Bytes a string holds as they are: ASCII from the space on, but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// The high bit of each of the eight bytes of w below c (c at most 0x80). A
// byte above one that is below c may be marked as well (a borrow runs on),
// so only the lowest mark is sure; that is the only one used.
constexpr uint64_t bytesBelow(uint64_t w, uint8_t c) { return (w - kOnes * c) & ~w & kHighBits; }

// Marks the bytes of w that are not plain (see kPlain), the lowest one surely.
constexpr uint64_t notPlainBytes(uint64_t w) {
  return (w & kHighBits) | bytesBelow(w, 0x20) | bytesBelow(w ^ (kOnes * '"'), 1) | bytesBelow(w ^ (kOnes * '\\'), 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

const char* tokenName(Token t) {
  switch (t) {
    case Token::kBeginArray: return "'['";
    case Token::kEndArray: return "']'";
    case Token::kBeginObject: return "'{'";
    case Token::kEndObject: return "'}'";
    case Token::kNameSeparator: return "':'";
    case Token::kValueSeparator: return "','";
    case Token::kString: return "string literal";
    case Token::kNumber: return "number literal";
    case Token::kTrue: return "true literal";
    case Token::kFalse: return "false literal";
    case Token::kNull: return "null literal";
    case Token::kEnd: return "end of input";
    case Token::kInvalid: return "<parse error>";
    case Token::kValue: return "'[', '{', or a literal";
    case Token::kNone: return "<uninitialized>";
  }
  return "unknown token";
}

// The reason kept from a full parser message: the message quotes the body
// read since the last string or number ("; last read: '...'"), which is cut
// out up to the last "'; expected " that follows it; body text that looks
// like one stays in, which is why this works on the whole message.
std::string reasonOf(std::string_view message) {
  std::string reason;
  if (size_t lastRead = message.find("; last read: '"); lastRead != std::string_view::npos) {
    reason = std::string(message.substr(0, lastRead));
    if (size_t expected = message.rfind("'; expected "); expected != std::string_view::npos && expected > lastRead) {
      reason.append(message.substr(expected + 1));
    }
  } else {
    reason = std::string(message);
  }
  if (reason.size() > kMaxReasonSize) {
    reason.resize(kMaxReasonSize);
    reason.append("...");
  }
  return reason;
}

}  // namespace

Token JSONScanner::first() { return skipBOM() ? next() : Token::kInvalid; }

Token JSONScanner::next() {
  const size_t n = text_.size();
  size_t i = pos_;
  while (i < n && isJSONSpace(text_[i])) ++i;
  if (i == n) {
    pos_ = n;
    position_ = n + 1;
    return Token::kEnd;
  }
  pos_ = position_ = i + 1;
  switch (text_[i]) {
    case '[': return Token::kBeginArray;
    case ']': return Token::kEndArray;
    case '{': return Token::kBeginObject;
    case '}': return Token::kEndObject;
    case ':': return Token::kNameSeparator;
    case ',': return Token::kValueSeparator;
    case '"': lastStart_ = i; return Token::kString;
    case 't': return literal(i, "true", Token::kTrue);
    case 'f': return literal(i, "false", Token::kFalse);
    case 'n': return literal(i, "null", Token::kNull);
    case '\0': return Token::kEnd;
    default:
      if (text_[i] == '-' || isDigit(text_[i])) return number(i);
      return fail(i, "invalid literal");
  }
}

Token JSONScanner::nextWhole() {
  const Token t = next();
  if (t == Token::kString && !skipString()) return Token::kInvalid;
  return t;
}

bool JSONScanner::readString(std::string& out) { return string(&out); }

bool JSONScanner::readName(std::string& scratch, std::string_view& name) {
  const size_t start = pos_;
  if (!string(nullptr)) return false;
  if (!escaped_) {
    name = text_.substr(start, pos_ - 1 - start);
    return true;
  }
  const size_t end = pos_;
  pos_ = start;
  scratch.clear();
  if (!string(&scratch)) return false;
  pos_ = end;
  name = scratch;
  return true;
}

bool JSONScanner::skipString() { return string(nullptr); }

// The bad byte at `at` (the size of the text for its end) ends the token.
Token JSONScanner::fail(size_t at, const char* message) {
  position_ = at + 1;
  message_ = message;
  return Token::kInvalid;
}

bool JSONScanner::failString(size_t at, const char* message) {
  fail(at, message);
  return false;
}

// A byte order mark is allowed before the first token only, and only whole.
bool JSONScanner::skipBOM() {
  constexpr const char* kBadBOM = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
  if (text_.empty() || text_[0] != '\xEF') return true;
  if (text_.size() < 2 || text_[1] != '\xBB') return failString(1, kBadBOM);
  if (text_.size() < 3 || text_[2] != '\xBF') return failString(2, kBadBOM);
  pos_ = 3;
  return true;
}

Token JSONScanner::literal(size_t at, std::string_view word, Token token) {
  for (size_t k = 1; k < word.size(); ++k) {
    if (at + k >= text_.size()) return fail(text_.size(), "invalid literal");
    if (text_[at + k] != word[k]) return fail(at + k, "invalid literal");
  }
  pos_ = position_ = at + word.size();
  return token;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? starting at `at`, read as far
// as it goes; the byte after it is not part of the token.
Token JSONScanner::number(size_t at) {
  lastStart_ = at;
  const size_t n = text_.size();
  auto digitAt = [&](size_t i) { return i < n && isDigit(text_[i]); };
  size_t i = at;
  if (text_[i] == '-' && !digitAt(++i)) return fail(std::min(i, n), "invalid number; expected digit after '-'");
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digitAt(i)) ++i;
  }
  if (i < n && text_[i] == '.') {
    if (!digitAt(++i)) return fail(std::min(i, n), "invalid number; expected digit after '.'");
    while (digitAt(i)) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) {
      if (!digitAt(++i)) return fail(std::min(i, n), "invalid number; expected digit after exponent sign");
    } else if (!digitAt(i)) {
      return fail(std::min(i, n), "invalid number; expected '+', '-', or digit after exponent");
    }
    while (digitAt(i)) ++i;
  }
  pos_ = position_ = numberEnd_ = i;
  return Token::kNumber;
}

bool JSONScanner::hugeNumberWithTail() const {
  if (numberEnd_ >= text_.size()) return false;
  const char c = text_[numberEnd_];
  if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') return false;
  const std::string token(text_.substr(lastStart_, numberEnd_ - lastStart_));
  return std::isinf(std::strtod(token.c_str(), nullptr));
}

// The rest of the string whose opening quote was read. Most strings need no
// decoding: they are plain up to their closing quote.
bool JSONScanner::string(std::string* out) {
  const size_t end = plainRun(pos_);
  if (end < text_.size() && text_[end] == '"') {
    if (out != nullptr) out->append(text_.data() + pos_, end - pos_);
    escaped_ = false;
    pos_ = position_ = end + 1;
    return true;
  }
  return decodeString(end, out);
}

// The rest of a string whose plain bytes end at i: runs of plain bytes are
// appended whole. At the first escape the string is sized for the rest of the
// raw text, which is never shorter than what it decodes to, so a large string
// is not copied again as it grows.
bool JSONScanner::decodeString(size_t i, std::string* out) {
  const size_t n = text_.size();
  size_t run = pos_;
  escaped_ = false;
  while (true) {
    if (i == n) return failString(n, "invalid string: missing closing quote");
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c >= 0x80) {
      if (!utf8Sequence(i)) return false;
      i = plainRun(i);
      continue;
    }
    if (c != '"' && c != '\\') return failString(i, kControlMessages[c]);
    if (out != nullptr) {
      if (c == '\\' && !escaped_) {
        if (size_t close = closingQuote(); close != std::string_view::npos) out->reserve(out->size() + close - run);
      }
      out->append(text_.data() + run, i - run);
    }
    if (c == '"') {
      pos_ = position_ = i + 1;
      return true;
    }
    escaped_ = true;
    if (!escape(i, out)) return false;
    run = i;
    i = plainRun(i);
  }
}

// Where the plain bytes from i end, found eight at a time: the first byte of
// a word that is not plain is the lowest marked one (on a little-endian
// machine, where the word's first byte is its lowest).
size_t JSONScanner::plainRun(size_t i) const {
  const char* text = text_.data();
  const size_t n = text_.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t word = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, text + i, 8);
      if (const uint64_t marks = notPlainBytes(word); marks != 0) return i + std::countr_zero(marks) / 8;
    }
  }
  while (i < n && kPlain[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// The escape whose backslash is at i; i moves past it.
bool JSONScanner::escape(size_t& i, std::string* out) {
  const size_t at = i + 1;
  if (at >= text_.size()) return failString(text_.size(), kBadEscape);
  char decoded = 0;
  switch (text_[at]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': return unicodeEscape(i, out);
    default: return failString(at, kBadEscape);
  }
  if (out != nullptr) out->push_back(decoded);
  i = at + 1;
  return true;
}

// A \u escape and its four hex digits at i, or a pair of them for a rune
// beyond U+FFFF: a high surrogate must be followed at once by an escaped low
// one, and a low one never stands alone.
bool JSONScanner::unicodeEscape(size_t& i, std::string* out) {
  const size_t n = text_.size();
  char32_t rune = 0;
  if (!hex4(i + 2, rune)) return false;
  size_t end = i + 6;
  if (rune >= 0xD800 && rune <= 0xDBFF) {
    if (end >= n || text_[end] != '\\') return failString(std::min(end, n), kLoneHigh);
    if (end + 1 >= n || text_[end + 1] != 'u') return failString(std::min(end + 1, n), kLoneHigh);
    char32_t low = 0;
    if (!hex4(end + 2, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return failString(end + 5, kLoneHigh);
    rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
    end += 6;
  } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
    return failString(i + 5, kLoneLow);
  }
  if (out != nullptr) appendUTF8(*out, rune);
  i = end;
  return true;
}

bool JSONScanner::hex4(size_t at, char32_t& value) {
  value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    if (k >= text_.size()) return failString(text_.size(), kBadHex);
    const int digit = hexValue(text_[k]);
    if (digit < 0) return failString(k, kBadHex);
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return true;
}

// The UTF-8 sequence whose lead byte is at i, checked byte by byte (no
// overlong forms, surrogates or runes beyond U+10FFFF); i moves past it.
bool JSONScanner::utf8Sequence(size_t& i) {
  const auto lead = static_cast<unsigned char>(text_[i]);
  unsigned char low = 0x80;  // the range of the second byte; the others are 80..BF
  unsigned char high = 0xBF;
  size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return failString(i, kBadUTF8);
  }
  for (size_t k = 1; k < length; ++k) {
    if (i + k >= text_.size()) return failString(text_.size(), kBadUTF8);
    const auto b = static_cast<unsigned char>(text_[i + k]);
    if (b < low || b > high) return failString(i + k, kBadUTF8);
    low = 0x80;
    high = 0xBF;
  }
  i += length;
  return true;
}

// Where the string being read ends; npos when it does not.
size_t JSONScanner::closingQuote() const {
  size_t from = pos_;
  while (from < text_.size()) {
    const void* hit = std::memchr(text_.data() + from, '"', text_.size() - from);
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text_.data());
    size_t backslashes = 0;
    while (at - backslashes > pos_ && text_[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The body read since the last string or number began, up to the bad byte,
// control characters written as their code point, as in <U+001F>.
std::string JSONScanner::lastRead() const {
  std::string out;
  for (char c : text_.substr(lastStart_, std::min(position_, text_.size()) - lastStart_)) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      out += fmt::format("<U+{:04X}>", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Error JSONScanner::unexpected(Token got, std::string_view context, Token expected) const {
  // The bad byte was the end of the text: the body was cut short.
  if (position_ > text_.size()) return base::Error("unexpected EOF");
  std::string message = fmt::format("syntax error while parsing {} - ", context);
  if (got == Token::kInvalid) {
    message += fmt::format("{}; last read: '{}'", message_, lastRead());
  } else {
    message += fmt::format("unexpected {}", tokenName(got));
  }
  if (expected != Token::kNone) message += fmt::format("; expected {}", tokenName(expected));
  return base::Error(fmt::format("invalid JSON at byte {}: {}", position_, reasonOf(message)));
}

}  // namespace quorvalin::api
