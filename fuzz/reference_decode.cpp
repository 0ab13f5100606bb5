// The answer decoder on nlohmann-json's SAX parser, the reference the api_decode
// target holds the decoder to: on every input both must give the same records
// or the same error text. Slow and memory-hungry (the parser copies every
// string and stops at numbers beyond the range of a double), which is why the
// daemon has its own scanner; as a reference it is what defines the texts.
#include "fuzz/reference_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <span>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/api/fields.h"
#include "internal/base/text.h"

namespace quorvalin::fuzz::reference {

using api::CertDetail;
using api::CertSummary;
using api::kMaxJSONDepth;

namespace {

using json = nlohmann::json;

// The parser's exception id for a number beyond the range of a double.
constexpr int kNumberOverflow = 406;

// Longest parser message passed on; a hostile body can make the parser quote
// megabytes of its own text.
constexpr size_t kMaxReasonSize = 256;

using api::fields::Field;
using api::fields::FieldSet;
using api::fields::FieldType;
using api::fields::fieldsOf;
using api::fields::typeName;

enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// The parser's message without its exception tag, line and column, and the
// token it last read (which can be a whole string of the body).
std::string parserReason(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    if (size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  std::string reason;
  if (size_t lastRead = what.find("; last read: '"); lastRead != std::string_view::npos) {
    reason = std::string(what.substr(0, lastRead));
    if (size_t expected = what.rfind("'; expected "); expected != std::string_view::npos && expected > lastRead) {
      reason.append(what.substr(expected + 1));
    }
  } else {
    reason = std::string(what);
  }
  if (reason.size() > kMaxReasonSize) {
    reason.resize(kMaxReasonSize);
    reason.append("...");
  }
  return reason;
}

// The white space JSON allows around a value (RFC 8259, "ws").
constexpr std::string_view kJSONWhiteSpace = " \t\n\r";

bool isJSONSpace(char c) { return kJSONWhiteSpace.find(c) != std::string_view::npos; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The parser refuses a number beyond the range of a double ("number overflow"),
// although it is valid JSON and may stand in a member we ignore. No field takes
// a number, so a number's value never matters, only where it stands: each such
// number is rewritten as a zero of the same length ("-1e999" -> "-0e000"), which
// keeps every byte position and every verdict. Returns nothing when no number
// needs it.
std::optional<std::string> withoutOverflowingNumbers(std::string_view body) {
  std::optional<std::string> out;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && !isDigit(c)) continue;
    size_t end = i;
    auto inNumber = [](char ch) { return isDigit(ch) || ch == '+' || ch == '-' || ch == '.' || ch == 'e' || ch == 'E'; };
    while (end < body.size() && inNumber(body[end])) ++end;
    const std::string token(body.substr(i, end - i));
    const size_t at = i + (token[0] == '-' ? 1 : 0);
    // Any overflowing number is at least as long as "2e308", so "0e0" fits.
    if (end - at >= 3 && isJSONNumber(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      if (!out) out.emplace(body);
      (*out)[at] = '0';
      (*out)[at + 1] = 'e';
      for (size_t k = at + 2; k < end; ++k) (*out)[k] = '0';
    }
    i = end - 1;
  }
  return out;
}

// The parser's input: bytes of the text, handed over one at a time, with the
// place after the last byte handed over kept where the consumer can see it. The
// parser reads no further than the token it is on, so when the first value
// completes that place is where the value ends, as the parser saw it.
class ReadTracker {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReadTracker() = default;
  ReadTracker(const char* at, const char** readTo) : at_(at), readTo_(readTo) {}

  reference operator*() const { return *at_; }
  ReadTracker& operator++() {
    ++at_;
    if (readTo_ != nullptr) *readTo_ = at_;
    return *this;
  }
  ReadTracker operator++(int) {
    ReadTracker before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const ReadTracker& a, const ReadTracker& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  const char** readTo_ = nullptr;
};

// SAX consumer that fills either a summary list or one record as the parser
// goes, without building a document. Members of unknown name are skipped
// whatever they hold; nesting is bounded everywhere.
class Decoder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Decoder(std::vector<CertSummary>* list, CertDetail* detail)
      : list_(list), detail_(detail), recordDepth_(list != nullptr ? 2 : 1) {}

  std::optional<base::Error> err;
  bool trailing = false;  // the first value was complete; more than white space followed
  size_t valueEnd = 0;    // with trailing: the offset just past the first value
  bool topNull = false;   // the first value is null
  bool overflow = false;  // a number beyond the range of a double stopped the parser

  bool null() { return scalar(Kind::kNull, nullptr, nullptr); }
  bool boolean(bool v) { return scalar(Kind::kBoolean, nullptr, &v); }
  bool number_integer(number_integer_t) { return scalar(Kind::kNumber, nullptr, nullptr); }
  bool number_unsigned(number_unsigned_t) { return scalar(Kind::kNumber, nullptr, nullptr); }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::kNumber, nullptr, nullptr); }
  bool string(string_t& v) { return scalar(Kind::kString, &v, nullptr); }
  bool binary(binary_t&) { return scalar(Kind::kString, nullptr, nullptr); }

  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skipDepth_ == 0 && depth_ == recordDepth_) pending_ = findField(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // After a complete first value the parser only looks for the end of the
    // input; whatever it found instead is trailing data.
    if (complete_) {
      trailing = true;
      return false;
    }
    if (ex.id == kNumberOverflow) {
      overflow = true;
      return false;
    }
    // A position past the last byte means the input ended inside the value.
    if (position > inputSize_) {
      err = base::Error("unexpected EOF");
    } else {
      err = base::Error(fmt::format("invalid JSON at byte {}: {}", position, parserReason(ex)));
    }
    return false;
  }

  // The text being parsed and where its reader publishes how far it has read.
  void setInput(const char* start, size_t size, const char* const* readTo) {
    start_ = start;
    inputSize_ = size;
    readTo_ = readTo;
  }

 private:
  bool fail(std::string text) {
    err = base::Error(std::move(text));
    return false;
  }

  const Field* findField(std::string_view key) const {
    const std::span<const Field> fields(fields_.items.data(), fields_.size);
    for (const Field& f : fields) {
      if (f.name == key) return &f;
    }
    std::string folded = base::toLower(key);
    for (const Field& f : fields) {
      if (f.name == folded) return &f;
    }
    return nullptr;
  }

  // What the next value stands for, given the depth it arrives at.
  enum class Slot { kSkipped, kTop, kElement, kMember };
  Slot slot() const {
    if (skipDepth_ > 0) return Slot::kSkipped;
    if (depth_ == 0) return Slot::kTop;
    if (list_ != nullptr && depth_ == 1) return Slot::kElement;
    return Slot::kMember;
  }

  bool scalar(Kind kind, std::string* s, const bool* b) {
    switch (slot()) {
      case Slot::kSkipped:
        return true;
      case Slot::kTop:
        if (kind == Kind::kNull) {
          topNull = true;
          completed();
          return true;
        }
        return wrongTop(kind);
      case Slot::kElement:
        if (kind == Kind::kNull) {
          list_->emplace_back();
          return true;
        }
        return fail(fmt::format("element {}: cannot decode {} into a certificate summary", list_->size(),
                                kindName(kind)));
      case Slot::kMember:
        break;
    }
    const Field* f = pending_;
    pending_ = nullptr;
    if (f == nullptr) return true;
    if (kind == Kind::kNull) {
      // Null leaves a text or a flag as it is; an optional text becomes absent.
      if (f->type == FieldType::kOptString) static_cast<std::optional<std::string>*>(f->ptr)->reset();
      return true;
    }
    if (kind == Kind::kString && f->type == FieldType::kString) {
      *static_cast<std::string*>(f->ptr) = std::move(*s);
      return true;
    }
    if (kind == Kind::kString && f->type == FieldType::kOptString) {
      *static_cast<std::optional<std::string>*>(f->ptr) = std::move(*s);
      return true;
    }
    if (kind == Kind::kBoolean && f->type == FieldType::kBool) {
      *static_cast<bool*>(f->ptr) = *b;
      return true;
    }
    return wrongField(*f, kind);
  }

  bool open(Kind kind) {
    if (depth_ >= kMaxJSONDepth) return fail(fmt::format("exceeded max depth of {}", kMaxJSONDepth));
    switch (slot()) {
      case Slot::kSkipped:
        break;
      case Slot::kTop:
        if (list_ != nullptr && kind == Kind::kArray) break;
        if (detail_ != nullptr && kind == Kind::kObject) {
          fields_ = fieldsOf(*detail_);
          break;
        }
        return wrongTop(kind);
      case Slot::kElement:
        if (kind != Kind::kObject) {
          return fail(fmt::format("element {}: cannot decode {} into a certificate summary", list_->size(),
                                  kindName(kind)));
        }
        list_->emplace_back();
        fields_ = fieldsOf(list_->back());
        break;
      case Slot::kMember: {
        const Field* f = pending_;
        pending_ = nullptr;
        if (f != nullptr) return wrongField(*f, kind);
        skipDepth_ = depth_ + 1;
        break;
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (skipDepth_ == depth_) skipDepth_ = 0;
    --depth_;
    pending_ = nullptr;
    if (depth_ == 0) completed();
    return true;
  }

  void completed() {
    complete_ = true;
    valueEnd = static_cast<size_t>(*readTo_ - start_);
  }

  bool wrongTop(Kind kind) {
    return fail(fmt::format("cannot decode {} into {}", kindName(kind),
                            list_ != nullptr ? "a list of certificate summaries" : "a certificate record"));
  }

  bool wrongField(const Field& f, Kind kind) {
    return fail(fmt::format("member \"{}\": cannot decode {} into a {}", f.name, kindName(kind), typeName(f.type)));
  }

  std::vector<CertSummary>* list_;
  CertDetail* detail_;
  const int recordDepth_;
  int depth_ = 0;
  int skipDepth_ = 0;  // depth inside the outermost skipped container, 0 when not skipping
  FieldSet fields_;
  const Field* pending_ = nullptr;
  const char* start_ = nullptr;
  size_t inputSize_ = 0;
  const char* const* readTo_ = nullptr;
  bool complete_ = false;
};

// What the decoder says when more than white space follows the first value:
// "trailing data: invalid character C after top-level value", where C is the
// first byte past the value and the white space after it, written as a
// character literal: printable ASCII as itself (the apostrophe escaped), any
// other byte as a hex escape.
std::string characterLiteral(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c >= ' ' && c <= '~') return std::string{'\'', static_cast<char>(c), '\''};
  return fmt::format("'\\x{:02x}'", c);
}

// One wording the decoder has always had: with a byte order mark in front of a
// null, it does not see where the null ends. It takes the value to run on until
// a bracket closes the first bracketed group after it, "[" and "{" opening and
// "]" and "}" closing alike, brackets inside strings not counted; when none
// does, to the end of the body, which it names as a space.
size_t endAfterBOMNull(std::string_view body, size_t nullEnd) {
  int open = 0;
  size_t i = nullEnd;
  while (i < body.size()) {
    const char c = body[i++];
    if (c == '"') {
      // Past the string: an escaped byte never ends it.
      while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '[' || c == '{') {
      ++open;
    } else if ((c == ']' || c == '}') && --open == 0) {
      return i;
    }
  }
  return body.size();
}

base::Error trailingError(std::string_view body, size_t valueEnd, bool topNull) {
  if (topNull && body.starts_with("\xef\xbb\xbf")) valueEnd = endAfterBOMNull(body, valueEnd);
  const size_t next = body.find_first_not_of(kJSONWhiteSpace, std::min(valueEnd, body.size()));
  const unsigned char c = next == std::string_view::npos ? ' ' : static_cast<unsigned char>(body[next]);
  return base::wrap("trailing data", base::Error("invalid character " + characterLiteral(c) + " after top-level value"));
}

Decoder decoderFor(std::vector<CertSummary>& list) { return Decoder(&list, nullptr); }
Decoder decoderFor(CertDetail& detail) { return Decoder(nullptr, &detail); }

// One pass of the parser over text, which is body or body with its numbers
// rewritten (byte positions kept); nothing but white space may follow the
// first value, and what does is named as the body has it.
template <typename Out>
base::Status parseInto(std::string_view text, std::string_view body, Out& out, bool& overflow) {
  Decoder decoder = decoderFor(out);
  const char* readTo = text.data();
  decoder.setInput(text.data(), text.size(), &readTo);
  bool ok = false;
  try {
    ok = json::sax_parse(ReadTracker(text.data(), &readTo), ReadTracker(text.data() + text.size(), nullptr), &decoder,
                         json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    return base::fail(std::string("invalid JSON: ") + ex.what());
  }
  if (ok) return {};
  if (decoder.err) return base::fail(*decoder.err);
  if (decoder.trailing) return base::fail(trailingError(body, decoder.valueEnd, decoder.topNull));
  overflow = decoder.overflow;
  return base::fail("invalid JSON");
}

template <typename Out>
base::Status decode(std::string_view body, Out& out) {
  size_t firstByte = 0;
  while (firstByte < body.size() && isJSONSpace(body[firstByte])) ++firstByte;
  if (firstByte == body.size()) return base::fail(base::eofError());

  bool overflow = false;
  base::Status st = parseInto(body, body, out, overflow);
  if (st || !overflow) return st;
  // Rare: a number the parser cannot hold. It is rewritten to a zero of the
  // same length and the body parsed again from the start.
  out = Out{};
  const std::optional<std::string> rewritten = withoutOverflowingNumbers(body);
  if (!rewritten) return st;
  return parseInto(std::string_view(*rewritten), body, out, overflow);
}

}  // namespace

base::Status decodeSummaries(std::string_view body, std::vector<CertSummary>& out) {
  std::vector<CertSummary> list;
  if (auto st = decode(body, list); !st) {
    out.clear();
    return st;
  }
  out = std::move(list);
  return {};
}

base::Status decodeDetail(std::string_view body, CertDetail& out) {
  CertDetail detail;
  if (auto st = decode(body, detail); !st) {
    out = CertDetail{};
    return st;
  }
  out = std::move(detail);
  return {};
}

}  // namespace quorvalin::fuzz::reference
