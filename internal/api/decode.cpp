#include "internal/api/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "internal/api/jsonscan.h"
#include "internal/api/fields.h"
#include "internal/base/text.h"

namespace quorvalin::api {
namespace {

// A list body from this size on is counted before it is decoded, so that the
// list is allocated once at its final size: grown by doubling, it would hold
// its old and new arrays at once, beside the body.
constexpr size_t kCountListsFrom = 64 * 1024;

// Room for the first elements of a list not counted first: most lists are short.
constexpr size_t kFirstCapacity = 4;

using fields::Field;
using fields::FieldSet;
using fields::FieldType;
using fields::fieldsOf;
using fields::typeName;

// The JSON type of a value, by its first token.
const char* kindName(Token t) {
  switch (t) {
    case Token::kNull: return "null";
    case Token::kTrue:
    case Token::kFalse: return "boolean";
    case Token::kNumber: return "number";
    case Token::kString: return "string";
    case Token::kBeginArray: return "array";
    case Token::kBeginObject: return "object";
    default: return "value";
  }
}

// name is in lower case.
bool equalFoldASCII(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The field a member name stands for: the same name, or the same once
// lower-cased rune by rune. The names are lower-case ASCII, so only an ASCII
// key can be the same, and for one only its ASCII letters need lowering.
const Field* findField(const FieldSet& fields, std::string_view key) {
  const std::span<const Field> all(fields.items.data(), fields.size);
  for (const Field& f : all) {
    if (equalFoldASCII(key, f.name)) return &f;
  }
  if (isASCII(key)) return nullptr;
  const std::string folded = base::toLower(key);
  for (const Field& f : all) {
    if (f.name == folded) return &f;
  }
  return nullptr;
}

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Where the first JSON value of text ends, for the error of what follows it.
// Only a value the decoder took whole gets here: an array, an object or null.
// Brackets are counted from the first byte that is not white space, a byte
// order mark included, which is what the error has always named.
size_t endOfFirstValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  if (i < text.size() && text[i] == 'n') return i + 4;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

base::Error trailingError(std::string_view text) {
  size_t i = endOfFirstValue(text);
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  const auto c = static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
  return base::wrap("trailing data", base::Error("invalid character " + quoteChar(c) + " after top-level value"));
}

// Fills a summary list or one record from a body, token by token, in the
// order a streaming parser meets them: the first fault in the body is the one
// reported, and a value of the wrong type as soon as its first token is read
// whole. Members of unknown name are checked and skipped whatever they hold;
// nesting is bounded everywhere. With neither list nor record, it only counts
// the elements of a list.
class AnswerParser {
 public:
  AnswerParser(std::string_view body, std::vector<CertSummary>* list, CertDetail* detail)
      : scan_(body), body_(body), list_(list), detail_(detail) {}

  base::Status run();
  size_t countList();

 private:
  bool top(Token t);
  bool element(Token t);
  CertSummary& newElement();
  bool member(const Field* f, Token t);
  bool stringField(const Field& f);
  bool skip(Token t);
  bool settle(Token t);
  bool arrayBody(bool elements);
  bool objectBody(const FieldSet* fields);
  bool memberName(Token t, const FieldSet* fields, const Field*& field);
  bool open();
  bool close();
  bool syntax(Token got, std::string_view context, Token expected);
  bool badValue(Token t);
  bool fail(std::string text);
  bool wrongField(const Field& f, Token t);

  JSONScanner scan_;
  std::string_view body_;
  std::vector<CertSummary>* list_;
  CertDetail* detail_;
  int depth_ = 0;
  std::string key_;  // a member name with escapes, decoded; reused
  std::optional<base::Error> err_;
};

base::Status AnswerParser::run() {
  if (!top(scan_.first())) return base::fail(*err_);
  // Nothing but white space may follow the first value.
  if (scan_.next() != Token::kEnd) return base::fail(trailingError(body_));
  return {};
}

// The elements of a well-formed list of objects and nulls; 0 for any other body.
size_t AnswerParser::countList() {
  Token t = scan_.first();
  if (t != Token::kBeginArray || !open() || (t = scan_.next()) == Token::kEndArray) return 0;
  size_t count = 0;
  while (true) {
    if ((t != Token::kBeginObject && t != Token::kNull) || !skip(t)) return 0;
    ++count;
    const char c = scan_.take(',', ']');
    if (c == ']') break;
    if (c != ',') return 0;
    t = scan_.next();
  }
  return scan_.next() == Token::kEnd ? count : 0;
}

bool AnswerParser::top(Token t) {
  if (t == Token::kNull) return true;
  if (list_ != nullptr && t == Token::kBeginArray) return open() && arrayBody(true);
  if (detail_ != nullptr && t == Token::kBeginObject) {
    const FieldSet fields = fieldsOf(*detail_);
    return open() && objectBody(&fields);
  }
  return settle(t) && fail(fmt::format("cannot decode {} into {}", kindName(t),
                                       list_ != nullptr ? "a list of certificate summaries" : "a certificate record"));
}

bool AnswerParser::element(Token t) {
  if (t == Token::kNull) {
    newElement();
    return true;
  }
  if (t == Token::kBeginObject) {
    if (!open()) return false;
    const FieldSet fields = fieldsOf(newElement());
    return objectBody(&fields);
  }
  return settle(t) &&
         fail(fmt::format("element {}: cannot decode {} into a certificate summary", list_->size(), kindName(t)));
}

// A list not counted first starts with room for a few elements.
CertSummary& AnswerParser::newElement() {
  if (list_->size() == list_->capacity()) list_->reserve(std::max(kFirstCapacity, 2 * list_->size()));
  return list_->emplace_back();
}

// The value of a member; f is null for a name no field has.
bool AnswerParser::member(const Field* f, Token t) {
  if (f == nullptr) return skip(t);
  if (t == Token::kNull) {
    // Null leaves a text or a flag as it is; an optional text becomes absent.
    if (f->type == FieldType::kOptString) static_cast<std::optional<std::string>*>(f->ptr)->reset();
    return true;
  }
  if (t == Token::kString && f->type != FieldType::kBool) return stringField(*f);
  if ((t == Token::kTrue || t == Token::kFalse) && f->type == FieldType::kBool) {
    *static_cast<bool*>(f->ptr) = t == Token::kTrue;
    return true;
  }
  return settle(t) && wrongField(*f, t);
}

// A string decoded straight into its field; the last member naming a field wins.
bool AnswerParser::stringField(const Field& f) {
  std::string* text = nullptr;
  if (f.type == FieldType::kOptString) {
    text = &static_cast<std::optional<std::string>*>(f.ptr)->emplace();
  } else {
    text = static_cast<std::string*>(f.ptr);
    text->clear();
  }
  return scan_.readString(*text) || badValue(Token::kInvalid);
}

bool AnswerParser::skip(Token t) {
  if (t == Token::kBeginArray) return open() && arrayBody(false);
  if (t == Token::kBeginObject) return open() && objectBody(nullptr);
  return settle(t);
}

// Reads the rest of a value's first token where its type does not matter or
// is wrong, so that a malformed token is reported first; a container is only
// opened, for the depth rule.
bool AnswerParser::settle(Token t) {
  switch (t) {
    case Token::kTrue:
    case Token::kFalse:
    case Token::kNull: return true;
    case Token::kString: return scan_.skipString() || badValue(Token::kInvalid);
    // A number beyond the range of a double that runs on into more number
    // characters fails the whole answer with the bare reason "invalid JSON":
    // the decoder's error texts stay as they are, odd ones included.
    case Token::kNumber: return !scan_.hugeNumberWithTail() || fail("invalid JSON");
    case Token::kBeginArray:
    case Token::kBeginObject: return open();
    default: return badValue(t);
  }
}

// After '[': the values up to the closing bracket, list elements or skipped.
bool AnswerParser::arrayBody(bool elements) {
  Token t = scan_.next();
  if (t == Token::kEndArray) return close();
  while (true) {
    if (!(elements ? element(t) : skip(t))) return false;
    const char c = scan_.take(',', ']');
    if (c == ']') return close();
    if (c != ',') return syntax(scan_.nextWhole(), "array", Token::kEndArray);
    t = scan_.next();
  }
}

// After '{': the members up to the closing brace; with no fields, all skipped.
bool AnswerParser::objectBody(const FieldSet* fields) {
  Token t = scan_.next();
  if (t == Token::kEndObject) return close();
  while (true) {
    const Field* field = nullptr;
    if (!memberName(t, fields, field)) return false;
    if (scan_.take(':') == 0) return syntax(scan_.nextWhole(), "object separator", Token::kNameSeparator);
    if (!member(field, scan_.next())) return false;
    const char c = scan_.take(',', '}');
    if (c == '}') return close();
    if (c != ',') return syntax(scan_.nextWhole(), "object", Token::kEndObject);
    t = scan_.next();
  }
}

bool AnswerParser::memberName(Token t, const FieldSet* fields, const Field*& field) {
  if (t != Token::kString) return syntax(t, "object key", Token::kString);
  if (fields == nullptr) return scan_.skipString() || syntax(Token::kInvalid, "object key", Token::kString);
  // The service sends the names as they are.
  for (const Field& f : std::span<const Field>(fields->items.data(), fields->size)) {
    if (scan_.takeWord(f.name)) {
      field = &f;
      return true;
    }
  }
  std::string_view name;
  if (!scan_.readName(key_, name)) return syntax(Token::kInvalid, "object key", Token::kString);
  field = findField(*fields, name);
  return true;
}

bool AnswerParser::open() {
  if (depth_ >= kMaxJSONDepth) return fail(fmt::format("exceeded max depth of {}", kMaxJSONDepth));
  ++depth_;
  return true;
}

bool AnswerParser::close() {
  --depth_;
  return true;
}

bool AnswerParser::syntax(Token got, std::string_view context, Token expected) {
  err_ = scan_.unexpected(got, context, expected);
  return false;
}

// A token that cannot start a value, or a malformed one, where a value belongs.
bool AnswerParser::badValue(Token t) {
  return syntax(t, "value", t == Token::kInvalid ? Token::kNone : Token::kValue);
}

bool AnswerParser::fail(std::string text) {
  err_ = base::Error(std::move(text));
  return false;
}

bool AnswerParser::wrongField(const Field& f, Token t) {
  return fail(fmt::format("member \"{}\": cannot decode {} into a {}", f.name, kindName(t), typeName(f.type)));
}

bool onlyWhiteSpace(std::string_view body) {
  for (char c : body) {
    if (!isJSONSpace(c)) return false;
  }
  return true;
}

base::Status parse(std::string_view body, std::vector<CertSummary>* list, CertDetail* detail) {
  if (onlyWhiteSpace(body)) return base::fail(base::eofError());
  return AnswerParser(body, list, detail).run();
}

}  // namespace

base::Status decodeSummaries(std::string_view body, std::vector<CertSummary>& out) {
  std::vector<CertSummary> list;
  if (body.size() >= kCountListsFrom) list.reserve(AnswerParser(body, nullptr, nullptr).countList());
  if (auto st = parse(body, &list, nullptr); !st) {
    out.clear();
    return st;
  }
  out = std::move(list);
  return {};
}

base::Status decodeDetail(std::string_view body, CertDetail& out) {
  CertDetail detail;
  if (auto st = parse(body, nullptr, &detail); !st) {
    out = CertDetail{};
    return st;
  }
  out = std::move(detail);
  return {};
}

}  // namespace quorvalin::api
