#include "internal/config/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/config/types.h"

namespace quorvalin::config {

namespace {

using Kind = YAMLNode::Kind;

// ---------------------------------------------------------------------------
// Plain scalars: the YAML 1.2 core schema.

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isOctDigit(char c) { return c >= '0' && c <= '7'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view withoutSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool isNullWord(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 1 && s.size() != 4) return false;  // most scalars stop here
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool isDecimalInt(std::string_view s) { return allOf(withoutSign(s), isDigit); }
bool isOctalInt(std::string_view s) { return s.starts_with("0o") && allOf(s.substr(2), isOctDigit); }
bool isHexInt(std::string_view s) { return s.starts_with("0x") && allOf(s.substr(2), isHexDigit); }

bool isInfWord(std::string_view s) {
  s = withoutSign(s);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}
bool isNaNWord(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isFloatNumber(std::string_view s) {
  s = withoutSign(s);
  size_t i = 0;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

double radixValue(std::string_view digits, int base) {
  double v = 0;
  for (char c : digits) {
    int d = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + d;
  }
  return v;
}

// The decimal exponent of the leading non-zero digit of a number in the float
// syntax (clamped, as only its sign matters to the caller).
long leadingExponent(std::string_view body) {
  size_t e = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    bool neg = !digits.empty() && digits[0] == '-';
    for (char c : withoutSign(digits)) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    if (neg) exponent = -exponent;
  }
  size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  size_t firstWhole = whole.find_first_not_of('0');
  if (firstWhole != std::string_view::npos) {
    return exponent + static_cast<long>(whole.size() - firstWhole) - 1;
  }
  std::string_view frac = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  size_t firstFrac = frac.find_first_not_of('0');
  if (firstFrac == std::string_view::npos) return 0;
  return exponent - static_cast<long>(firstFrac) - 1;
}

// Decimal text as a double; the caller has checked the syntax. A magnitude
// beyond the double range becomes infinity, one below it zero.
double decimalValue(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view body = withoutSign(s);
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    v = leadingExponent(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return neg ? -v : v;
}

YAMLScalar resolvePlain(std::string_view s) {
  if (isNullWord(s)) return {"!!null"};
  if (auto b = boolWord(s)) return {"!!bool", *b};
  if (isDecimalInt(s)) return {"!!int", false, decimalValue(s)};
  if (isOctalInt(s)) return {"!!int", false, radixValue(s.substr(2), 8)};
  if (isHexInt(s)) return {"!!int", false, radixValue(s.substr(2), 16)};
  if (isFloatNumber(s)) return {"!!float", false, decimalValue(s)};
  if (isInfWord(s)) {
    double inf = std::numeric_limits<double>::infinity();
    return {"!!float", false, s[0] == '-' ? -inf : inf};
  }
  if (isNaNWord(s)) return {"!!float", false, std::numeric_limits<double>::quiet_NaN()};
  return {"!!str"};
}

const YAMLNode& target(const YAMLNode& node) {
  const YAMLNode* n = &node;
  while (n->kind == Kind::kAlias) n = n->alias;
  return *n;
}

}  // namespace

std::string shortTag(const YAMLNode& node) {
  const YAMLNode& n = target(node);
  if (!n.tag.empty()) return n.tag;
  switch (n.kind) {
    case Kind::kMapping: return "!!map";
    case Kind::kSequence: return "!!seq";
    default: break;
  }
  if (!n.plain) return "!!str";
  return resolvePlain(n.value).tag;
}

base::Result<YAMLScalar> resolveScalar(const YAMLNode& node) {
  const YAMLNode& n = target(node);
  if (n.tag.empty()) {
    if (!n.plain) return YAMLScalar{"!!str"};
    return resolvePlain(n.value);
  }
  const std::string& tag = n.tag;
  if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float") {
    YAMLScalar s = resolvePlain(n.value);
    if (s.tag == tag) return s;
    if (tag == "!!float" && s.tag == "!!int") {
      s.tag = tag;
      return s;
    }
    return base::fail(fmt::format("yaml: line {}: cannot decode {} `{}` as a {}", n.line, s.tag,
                                  n.value, tag));
  }
  // "!!str", and tags outside the core schema: the text stays text.
  return YAMLScalar{tag};
}

namespace {

// ---------------------------------------------------------------------------
// Building the node tree from libyaml's events.

struct document {
  // Nodes are made in blocks, so their addresses stay put and a file of a
  // thousand entries takes a few dozen allocations for them, not thousands.
  YAMLNode& add() {
    if (blocks.empty() || used == kBlock) {
      blocks.push_back(std::make_unique<YAMLNode[]>(kBlock));
      used = 0;
    }
    return blocks.back()[used++];
  }

  static constexpr size_t kBlock = 256;
  std::vector<std::unique_ptr<YAMLNode[]>> blocks;
  size_t used = 0;  // nodes taken from the last block
  const YAMLNode* root = nullptr;
};

std::string shortFormOf(std::string_view tag) {
  constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kCorePrefix)) return "!!" + std::string(tag.substr(kCorePrefix.size()));
  return std::string(tag);
}

std::string_view text(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

int lineOf(const yaml_mark_t& mark) { return static_cast<int>(mark.line) + 1; }

base::Error syntaxError(int line, std::string_view msg) {
  return base::Error(fmt::format("yaml: line {}: {}", line, msg));
}

// The parser's own error, at the point where it gave up; except that a token
// running into the end of the input (an unclosed quote, say) is placed where
// it began, which is where the mistake is.
base::Error parserError(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return base::Error("yaml: out of memory");
  std::string_view problem = p.problem != nullptr ? p.problem : "unknown error";
  std::string msg(problem);
  if (p.context != nullptr) msg.append(" ").append(p.context);
  bool atStart = p.error == YAML_SCANNER_ERROR && p.context != nullptr &&
                 problem == "found unexpected end of stream";
  return syntaxError(lineOf(atStart ? p.context_mark : p.problem_mark), msg);
}

// Turns the events of one document into its node tree: nodes in document
// order, anchors resolved, nesting bounded.
class TreeBuilder {
 public:
  explicit TreeBuilder(document& doc) : doc_(doc) {}

  base::Status add(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        // Without a tag, a plain scalar gets its type from its text and any
        // other is a string; "!" asks for a string explicitly.
        YAMLNode& n = node(e, Kind::kScalar, s.tag, s.anchor);
        n.plain = s.tag == nullptr && s.style == YAML_PLAIN_SCALAR_STYLE;
        n.value.assign(reinterpret_cast<const char*>(s.value), s.length);
        // A null is an empty value whichever word spells it, so "~" and
        // "null" are the same key.
        if (n.plain && isNullWord(n.value)) n.value.clear();
        complete(s.anchor);
        return {};
      }
      case YAML_ALIAS_EVENT: return alias(e);
      case YAML_SEQUENCE_START_EVENT:
        return open(e, node(e, Kind::kSequence, e.data.sequence_start.tag, e.data.sequence_start.anchor),
                    e.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return open(e, node(e, Kind::kMapping, e.data.mapping_start.tag, e.data.mapping_start.anchor),
                    e.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: close(); return {};
      default: return {};
    }
  }

 private:
  struct AnchorInfo {
    YAMLNode* node = nullptr;
    bool complete = false;
  };
  struct OpenNode {
    YAMLNode* node;
    std::string anchor;  // empty when the node has none
  };

  YAMLNode& node(const yaml_event_t& e, Kind kind, const yaml_char_t* tag, const yaml_char_t* anchor) {
    YAMLNode& n = doc_.add();
    n.kind = kind;
    n.line = lineOf(e.start_mark);
    if (std::string_view t = text(tag); !t.empty() && t != "!") n.tag = shortFormOf(t);
    // A later anchor of the same name hides the earlier one from then on.
    if (anchor != nullptr) anchors_.insert_or_assign(std::string(text(anchor)), AnchorInfo{&n, false});
    if (stack_.empty()) {
      if (doc_.root == nullptr) doc_.root = &n;
    } else {
      stack_.back().node->content.push_back(&n);
    }
    return n;
  }

  base::Status alias(const yaml_event_t& e) {
    std::string_view name = text(e.data.alias.anchor);
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) {
      return base::fail(syntaxError(lineOf(e.start_mark), "the referenced anchor is not defined"));
    }
    if (!it->second.complete) {
      return base::fail(syntaxError(lineOf(e.start_mark),
                                    fmt::format("anchor {} value contains itself", base::quote(name))));
    }
    YAMLNode& n = node(e, Kind::kAlias, nullptr, nullptr);
    n.alias = it->second.node;
    n.value = name;
    return {};
  }

  void complete(const yaml_char_t* anchor) {
    if (anchor != nullptr) anchors_[std::string(text(anchor))].complete = true;
  }

  base::Status open(const yaml_event_t& e, YAMLNode& n, const yaml_char_t* anchor) {
    if (stack_.size() >= static_cast<size_t>(kMaxYAMLDepth)) {
      return base::fail(syntaxError(lineOf(e.start_mark),
                                    fmt::format("document nested deeper than {} levels", kMaxYAMLDepth)));
    }
    // Records have a handful of keys: room for four pairs saves the first
    // few regrowths of every mapping.
    n.content.reserve(8);
    stack_.push_back({&n, std::string(text(anchor))});
    return {};
  }

  void close() {
    if (stack_.empty()) return;
    if (!stack_.back().anchor.empty()) anchors_[stack_.back().anchor].complete = true;
    stack_.pop_back();
  }

  document& doc_;
  std::vector<OpenNode> stack_;
  std::unordered_map<std::string, AnchorInfo> anchors_;
};

// YAML text is UTF-8 here, made of printable characters (tab and line breaks
// included). The parser would otherwise switch to UTF-16 on its byte order
// mark and name a bad byte by its offset, so both are refused up front, with
// the line.
base::Status checkCharacters(std::string_view s) {
  int line = 1;
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII, nearly all of a configuration, needs no other check.
    while (i < s.size() && static_cast<unsigned char>(s[i] - 0x20) < 0x5F) ++i;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        ++line;
      } else if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
        return base::fail(fmt::format("yaml: line {}: character U+{:04X} is not allowed", line,
                                      static_cast<unsigned>(c)));
      }
      ++i;
      continue;
    }
    base::DecodedRune d = base::decodeRune(s, i);
    if (!d.valid) return base::fail(fmt::format("yaml: line {}: invalid UTF-8", line));
    char32_t r = d.rune;
    bool printable = r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
                     (r >= 0x10000 && r <= 0x10FFFF);
    if (!printable) {
      return base::fail(fmt::format("yaml: line {}: character U+{:04X} is not allowed", line,
                                    static_cast<unsigned>(r)));
    }
    i += d.size;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Decoding a document into the records.

class Unmarshaler;
using DecodeResult = base::Result<bool>;  // whether a value was stored

template <typename T>
struct field {
  std::string_view key;
  DecodeResult (*decode)(Unmarshaler&, const YAMLNode&, T&);
  // Appends the key paths below this field, each starting with at.
  void (*keys)(const std::string& at, std::vector<std::string>& out);
};

template <typename T>
struct record;  // name and fields of each configuration record

template <typename T>
concept isRecord = requires { record<T>::name; };

template <typename T>
struct typeName;
template <>
struct typeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct typeName<bool> {
  static std::string get() { return "bool"; }
};
template <>
struct typeName<double> {
  static std::string get() { return "float64"; }
};
template <>
struct typeName<int64_t> {
  static std::string get() { return "int"; }
};
template <isRecord T>
struct typeName<T> {
  static std::string get() { return std::string(record<T>::name); }
};
template <typename T>
struct typeName<std::vector<T>> {
  static std::string get() { return "[]" + typeName<T>::get(); }
};

template <typename T>
struct isVector : std::false_type {};
template <typename T>
struct isVector<std::vector<T>> : std::true_type {};

// Every key path below a value of type T, in declared order, a list item
// written as "[]": "ssl[].access.permissions".
template <typename T>
void keysOf(const std::string& at, std::vector<std::string>& out) {
  if constexpr (isRecord<T>) {
    for (const field<T>& f : record<T>::fields) {
      std::string path = at.empty() ? std::string(f.key) : at + "." + std::string(f.key);
      out.push_back(path);
      f.keys(path, out);
    }
  } else if constexpr (isVector<T>::value) {
    keysOf<typename T::value_type>(at + "[]", out);
  }
}

// The text of an unknown key for check: where it stands and, when one is
// near, the key that was probably meant. Defined with the records below.
// `home`, a key path with its list indices left out ("ssl[].access.mode"),
// with the indices of `at` ("ssl[3].service[0]") put in for as long as the
// two paths agree, so the suggestion names the entry the key was found in.
std::string withIndicesOf(const std::string& home, const std::string& at) {
  std::string out;
  size_t h = 0;
  size_t a = 0;
  while (h < home.size()) {
    if (home.compare(h, 2, "[]") == 0 && a < at.size() && at[a] == '[') {
      const size_t close = at.find(']', a);
      if (close == std::string::npos) break;
      out += at.substr(a, close - a + 1);
      h += 2;
      a = close + 1;
      continue;
    }
    if (a >= at.size() || home[h] != at[a]) break;
    out += home[h++];
    ++a;
  }
  return out + home.substr(h);
}

std::string unknownKeyText(const std::string& at, std::string_view key,
                           const std::vector<std::string_view>& siblings);

// A document with many nodes reached only through aliases is refused before
// the expansion can eat memory and time ("billion laughs"). The allowed share
// of aliased decoding shrinks as the document grows.
double allowedAliasRatio(int64_t decodeCount) {
  constexpr int64_t kLow = 400000;
  constexpr int64_t kHigh = 4000000;
  if (decodeCount <= kLow) return 0.99;
  if (decodeCount >= kHigh) return 0.10;
  return 0.99 - 0.89 * (static_cast<double>(decodeCount - kLow) / static_cast<double>(kHigh - kLow));
}

// Where the decoder reports what is wrong with a document, and how far it
// goes past it. The daemon's loader gathers texts for one error and stops at a
// value's hard failure; the operator's review collects every problem with its
// key path and line and goes on.
class DecodeSink {
 public:
  // Whether the sink follows the key path (enter, leave, keyLine); the
  // decoder skips those calls for one that does not.
  const bool keepsPath;

  explicit DecodeSink(bool keepsPath) : keepsPath(keepsPath) {}
  virtual ~DecodeSink() = default;
  // A value that does not fit the field's type `into`; `shown` is its short
  // tag and, for a scalar, a clip of its text.
  virtual void wrongType(const YAMLNode& n, const std::string& into, const std::string& shown) = 0;
  // A key that names no field of record `into`, whose keys are `siblings`.
  virtual void unknownKey(const YAMLNode& keyNode, std::string_view key, const std::string& into,
                          const std::vector<std::string_view>& siblings) = 0;
  // A key written again in one mapping, first at line `firstLine`.
  virtual void repeatedKey(const YAMLNode& key, int firstLine) = 0;
  // A value's hard failure (a hook's error, a bad explicit tag) at node `n`,
  // whose text may start with "yaml: line L: " for `line`. True when it became
  // a problem of the current key and decoding goes on.
  virtual bool absorb(const base::Error& err, const YAMLNode& n, int line) = 0;
  // Whether a mapping with a repeated key is decoded any further.
  [[nodiscard]] virtual bool pastRepeatedKeys() const = 0;
  // The key path being decoded: extended by a key or a list index, restored
  // by leave with the mark either returned; keyLine records its line.
  virtual size_t enter(std::string_view key) = 0;
  virtual size_t enterItem(size_t index) = 0;
  virtual void leave(size_t mark) = 0;
  virtual void keyLine(int line) = 0;
};

// The daemon's loader: unknown keys only when asked for, one text per
// problem for the gathered "yaml: unmarshal errors:" error, no key paths.
class ErrorTexts final : public DecodeSink {
 public:
  explicit ErrorTexts(bool knownFields) : DecodeSink(false), knownFields_(knownFields) {}
  [[nodiscard]] const std::vector<std::string>& texts() const { return texts_; }

  void wrongType(const YAMLNode& n, const std::string& into, const std::string& shown) override {
    texts_.push_back(fmt::format("line {}: cannot unmarshal {} into {}", n.line, shown, into));
  }
  void unknownKey(const YAMLNode& keyNode, std::string_view key, const std::string& into,
                  const std::vector<std::string_view>&) override {
    if (knownFields_) texts_.push_back(fmt::format("line {}: field {} not found in type {}", keyNode.line, key, into));
  }
  void repeatedKey(const YAMLNode& key, int firstLine) override {
    texts_.push_back(
        fmt::format("line {}: mapping key {} already defined at line {}", key.line, base::quote(key.value), firstLine));
  }
  bool absorb(const base::Error&, const YAMLNode&, int) override { return false; }
  [[nodiscard]] bool pastRepeatedKeys() const override { return false; }
  size_t enter(std::string_view) override { return 0; }
  size_t enterItem(size_t) override { return 0; }
  void leave(size_t) override {}
  void keyLine(int) override {}

 private:
  bool knownFields_;
  std::vector<std::string> texts_;
};

// The operator's review behind DecodeAll: every problem appended with its key
// path, its line and the index of the ssl entry it lies in, and the line of
// every key path recorded.
class ProblemList final : public DecodeSink {
 public:
  ProblemList(std::vector<Problem>& problems, std::map<std::string, int>& lines)
      : DecodeSink(true), problems_(problems), lines_(lines) {}

  void wrongType(const YAMLNode& n, const std::string& into, const std::string& shown) override {
    add(n.line, fmt::format("wrong type: {} wanted, {} found", kindOf(into), shown));
  }
  void unknownKey(const YAMLNode& keyNode, std::string_view key, const std::string&,
                  const std::vector<std::string_view>& siblings) override {
    const size_t mark = enter(key);
    add(keyNode.line, unknownKeyText(path_.substr(0, mark), key, siblings));
    leave(mark);
  }
  void repeatedKey(const YAMLNode& key, int firstLine) override {
    const size_t mark = enter(key.value);
    add(key.line, fmt::format("key given twice (first at line {}); the last one counts here, and the daemon refuses "
                              "the file",
                              firstLine));
    leave(mark);
  }
  bool absorb(const base::Error& err, const YAMLNode& n, int line) override {
    std::string text = err.text();
    // The line goes into the problem's own field.
    const std::string prefix = fmt::format("yaml: line {}: ", line);
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    add(n.line, std::move(text));
    return true;
  }
  [[nodiscard]] bool pastRepeatedKeys() const override { return true; }
  size_t enter(std::string_view key) override {
    const size_t mark = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    return mark;
  }
  size_t enterItem(size_t index) override {
    const size_t mark = path_.size();
    if (path_ == "ssl") {
      entry_ = static_cast<int>(index);
      entryMark_ = mark;
    }
    path_ += fmt::format("[{}]", index);
    return mark;
  }
  void leave(size_t mark) override {
    path_.resize(mark);
    if (mark <= entryMark_) {
      entry_ = -1;
      entryMark_ = std::string::npos;
    }
  }
  void keyLine(int line) override { lines_.emplace(path_, line); }

 private:
  void add(int line, std::string message) { problems_.push_back(Problem{path_, line, std::move(message), entry_}); }

  // What a target type takes, in the words of the configuration's reference.
  static std::string kindOf(const std::string& into) {
    if (into == "string") return "text";
    if (into == "bool") return "true or false";
    if (into == "float64") return "a number";
    if (into == "int") return "a whole number";
    if (into.starts_with("[]")) return "a list";
    return "a mapping";
  }

  std::vector<Problem>& problems_;
  std::map<std::string, int>& lines_;
  std::string path_;
  int entry_ = -1;                        // the ssl item path_ lies in, -1 outside them
  size_t entryMark_ = std::string::npos;  // the mark that leaves that item
};

class Unmarshaler {
 public:
  explicit Unmarshaler(DecodeSink& sink) : sink_(sink) {}

  // Decodes node into out. Problems of the document go to the sink; a hard
  // failure (a hook's error, a bad explicit tag) stops decoding and is
  // returned unless the sink absorbs it; excessive aliasing always does.
  template <typename T>
  DecodeResult unmarshal(const YAMLNode& node, T& out) {
    ++decodeCount_;
    if (aliasDepth_ > 0) ++aliasCount_;
    if (aliasCount_ > 100 && decodeCount_ > 1000 &&
        static_cast<double>(aliasCount_) / static_cast<double>(decodeCount_) >
            allowedAliasRatio(decodeCount_)) {
      fatal_ = true;
      return base::fail("yaml: document contains excessive aliasing");
    }
    if (node.kind == Kind::kAlias) {
      ++aliasDepth_;
      DecodeResult r = unmarshal(*node.alias, out);
      --aliasDepth_;
      return r;
    }
    return decodeValue(node, out);
  }

  // Checks a document without filling anything: repeated keys and explicit
  // tags. Aliased nodes were checked where their anchor stands.
  base::Status check(const YAMLNode& node) {
    switch (node.kind) {
      case Kind::kAlias: return {};
      case Kind::kScalar: {
        auto s = resolveScalar(node);
        if (!s) return base::fail(s.error());
        return {};
      }
      case Kind::kMapping:
        if (!uniqueKeys(node)) return {};
        [[fallthrough]];
      case Kind::kSequence:
        for (const YAMLNode* child : node.content) {
          if (auto st = check(*child); !st) return st;
        }
        return {};
    }
    return {};
  }

 private:
  void typeError(const YAMLNode& n, const std::string& into) {
    std::string shown = shortTag(n);
    if (shown != "!!seq" && shown != "!!map") {
      shown += n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`" : " `" + n.value + "`";
    }
    sink_.wrongType(n, into, shown);
  }

  size_t enter(std::string_view key) { return sink_.keepsPath ? sink_.enter(key) : 0; }
  size_t enterItem(size_t index) { return sink_.keepsPath ? sink_.enterItem(index) : 0; }
  void leave(size_t mark) {
    if (sink_.keepsPath) sink_.leave(mark);
  }
  void recordLine(int line) {
    if (sink_.keepsPath) sink_.keyLine(line);
  }

  // False when err must be returned: the sink does not go past it, or it is
  // a failure no sink goes on after.
  bool absorb(const base::Error& err, const YAMLNode& n) {
    if (fatal_) return false;
    return sink_.absorb(err, n, target(n).line);
  }

  // Resolves a scalar for a typed field; nullopt with the error gathered or
  // returned when it cannot be used.
  base::Result<std::optional<YAMLScalar>> scalarFor(const YAMLNode& n, const std::string& into) {
    if (n.kind != Kind::kScalar) {
      typeError(n, into);
      return std::nullopt;
    }
    auto s = resolveScalar(n);
    if (!s) return base::fail(s.error());
    return std::optional<YAMLScalar>(std::move(*s));
  }

  DecodeResult decodeValue(const YAMLNode& n, std::string& out) {
    // Without an explicit tag every scalar is text except a plain null, which
    // the reader has already emptied; no need to work out its type.
    if (n.kind == Kind::kScalar && n.tag.empty()) {
      if (n.plain && n.value.empty()) return false;
      out = n.value;
      return true;
    }
    auto s = scalarFor(n, typeName<std::string>::get());
    if (!s) return base::fail(s.error());
    if (!*s || (*s)->tag == "!!null") return false;
    out = n.value;
    return true;
  }

  DecodeResult decodeValue(const YAMLNode& n, bool& out) {
    auto s = scalarFor(n, typeName<bool>::get());
    if (!s) return base::fail(s.error());
    if (!*s || (*s)->tag == "!!null") return false;
    if ((*s)->tag != "!!bool") {
      typeError(n, typeName<bool>::get());
      return false;
    }
    out = (*s)->boolean;
    return true;
  }

  DecodeResult decodeValue(const YAMLNode& n, double& out) {
    auto s = scalarFor(n, typeName<double>::get());
    if (!s) return base::fail(s.error());
    if (!*s || (*s)->tag == "!!null") return false;
    if ((*s)->tag != "!!int" && (*s)->tag != "!!float") {
      typeError(n, typeName<double>::get());
      return false;
    }
    out = (*s)->number;
    return true;
  }

  // A whole number; one beyond the 64-bit range is held at its bound, which
  // every rule on such a field refuses.
  DecodeResult decodeValue(const YAMLNode& n, int64_t& out) {
    auto s = scalarFor(n, typeName<int64_t>::get());
    if (!s) return base::fail(s.error());
    if (!*s || (*s)->tag == "!!null") return false;
    if ((*s)->tag != "!!int") {
      typeError(n, typeName<int64_t>::get());
      return false;
    }
    const double v = (*s)->number;
    constexpr double kBound = 9.2e18;
    out = v >= kBound ? INT64_MAX : v <= -kBound ? INT64_MIN : static_cast<int64_t>(v);
    return true;
  }

  template <typename T>
  DecodeResult decodeValue(const YAMLNode& n, std::optional<T>& out) {
    T v{};
    DecodeResult r = decodeValue(n, v);
    if (r && *r) out = std::move(v);
    return r;
  }

  // Fields with their own hook. Null leaves them untouched and never reaches
  // the hook.
  template <typename T>
    requires std::same_as<T, Duration> || std::same_as<T, PermMode>
  DecodeResult decodeValue(const YAMLNode& n, T& out) {
    if (shortTag(n) == "!!null") return false;
    if (auto st = out.UnmarshalYAML(n); !st) return base::fail(st.error());
    return true;
  }

  template <typename T>
  DecodeResult decodeValue(const YAMLNode& n, std::vector<T>& out) {
    if (n.kind != Kind::kSequence) {
      if (n.kind == Kind::kScalar) {
        auto s = resolveScalar(n);
        if (!s) return base::fail(s.error());
        if (s->tag == "!!null") return false;
      }
      typeError(n, typeName<std::vector<T>>::get());
      return false;
    }
    std::vector<T> items;
    for (size_t k = 0; k < n.content.size(); ++k) {
      const YAMLNode& child = *n.content[k];
      const size_t mark = enterItem(k);
      recordLine(child.line);
      T item{};
      DecodeResult r = unmarshal(child, item);
      if (!r) {
        if (!absorb(r.error(), child)) return r;
        r = false;
      }
      leave(mark);
      // An item that could not be decoded (a null, a wrong type) is left out.
      if (*r) items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }

  template <isRecord T>
  DecodeResult decodeValue(const YAMLNode& n, T& out) {
    const std::string into = typeName<T>::get();
    if (n.kind != Kind::kMapping) {
      if (n.kind == Kind::kScalar) {
        auto s = resolveScalar(n);
        if (!s) return base::fail(s.error());
        if (s->tag == "!!null") return false;
      }
      typeError(n, into);
      return false;
    }
    // A mapping with a repeated key is not decoded any further, but for an
    // operator's review, where every other problem is worth seeing too.
    if (!uniqueKeys(n) && !sink_.pastRepeatedKeys()) return false;
    for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
      const YAMLNode& keyNode = *n.content[i];
      std::string key;
      if (DecodeResult r = unmarshal(keyNode, key); !r) {
        if (!absorb(r.error(), keyNode)) return r;
        continue;
      }
      const field<T>* f = nullptr;
      for (const field<T>& candidate : record<T>::fields) {
        if (candidate.key == key) {
          f = &candidate;
          break;
        }
      }
      if (f == nullptr) {
        std::vector<std::string_view> siblings;
        for (const field<T>& candidate : record<T>::fields) siblings.push_back(candidate.key);
        sink_.unknownKey(keyNode, key, into, siblings);
        continue;
      }
      const size_t mark = enter(key);
      recordLine(keyNode.line);
      const YAMLNode& value = *n.content[i + 1];
      if (DecodeResult r = f->decode(*this, value, out); !r && !absorb(r.error(), value)) return r;
      leave(mark);
    }
    return true;
  }

  // Gathers one problem for every repeat of a key, naming the line of its first
  // occurrence. Returns false when there was a repeat.
  bool uniqueKeys(const YAMLNode& mapping) {
    // Configuration records have a handful of keys: comparing each key with
    // the ones before it is cheaper than hashing them.
    constexpr size_t kLinearKeys = 16;
    if (mapping.content.size() > 2 * kLinearKeys) return uniqueKeysHashed(mapping);
    bool unique = true;
    for (size_t i = 0; i < mapping.content.size(); i += 2) {
      const YAMLNode& k = *mapping.content[i];
      if (k.kind != Kind::kScalar && k.kind != Kind::kAlias) continue;
      for (size_t j = 0; j < i; j += 2) {
        const YAMLNode& first = *mapping.content[j];
        if (first.kind == k.kind && first.value == k.value) {
          repeatedKey(k, first.line);
          unique = false;
          break;
        }
      }
    }
    return unique;
  }

  bool uniqueKeysHashed(const YAMLNode& mapping) {
    std::unordered_map<std::string, int> firstLine;
    bool unique = true;
    for (size_t i = 0; i < mapping.content.size(); i += 2) {
      const YAMLNode& k = *mapping.content[i];
      if (k.kind != Kind::kScalar && k.kind != Kind::kAlias) continue;
      std::string id(1, static_cast<char>(k.kind));
      id += k.value;
      auto [it, inserted] = firstLine.emplace(std::move(id), k.line);
      if (!inserted) {
        repeatedKey(k, it->second);
        unique = false;
      }
    }
    return unique;
  }

  void repeatedKey(const YAMLNode& key, int firstLine) { sink_.repeatedKey(key, firstLine); }

  DecodeSink& sink_;
  bool fatal_ = false;  // a failure no sink goes on after
  int64_t decodeCount_ = 0;
  int64_t aliasCount_ = 0;
  int aliasDepth_ = 0;
};

template <typename T, auto Member>
DecodeResult member(Unmarshaler& u, const YAMLNode& n, T& out) {
  return u.unmarshal(n, out.*Member);
}

template <typename T, auto Member>
void memberKeys(const std::string& at, std::vector<std::string>& out) {
  keysOf<std::remove_cvref_t<decltype(std::declval<T&>().*Member)>>(at, out);
}

// The field of record T that key fills: Member.
template <typename T, auto Member>
constexpr field<T> bind(std::string_view key) {
  return {key, member<T, Member>, memberKeys<T, Member>};
}

template <>
struct record<ServerConfig> {
  static constexpr std::string_view name = "config.ServerConfig";
  static constexpr field<ServerConfig> fields[] = {
      bind<ServerConfig, &ServerConfig::BaseURL>("base_url"),
      bind<ServerConfig, &ServerConfig::Timeout>("timeout"),
      bind<ServerConfig, &ServerConfig::AgentToken>("agent_token"),
      bind<ServerConfig, &ServerConfig::Parallel>("parallel"),
  };
};

template <>
struct record<SentryConfig> {
  static constexpr std::string_view name = "config.SentryConfig";
  static constexpr field<SentryConfig> fields[] = {
      bind<SentryConfig, &SentryConfig::DSN>("dsn"),
      bind<SentryConfig, &SentryConfig::Debug>("debug"),
      bind<SentryConfig, &SentryConfig::StackTrace>("stacktrace"),
      bind<SentryConfig, &SentryConfig::Sample>("sample"),
      bind<SentryConfig, &SentryConfig::Tracing>("tracing"),
      bind<SentryConfig, &SentryConfig::DefaultPII>("default_pii"),
      bind<SentryConfig, &SentryConfig::Release>("release"),
      bind<SentryConfig, &SentryConfig::Environment>("environment"),
      bind<SentryConfig, &SentryConfig::Logs>("logs"),
      bind<SentryConfig, &SentryConfig::SyncTransport>("sync_transport"),
  };
};

template <>
struct record<SSLPathConfig> {
  static constexpr std::string_view name = "config.SSLPathConfig";
  static constexpr field<SSLPathConfig> fields[] = {
      bind<SSLPathConfig, &SSLPathConfig::Full>("full"),
      bind<SSLPathConfig, &SSLPathConfig::Cert>("cert"),
      bind<SSLPathConfig, &SSLPathConfig::Key>("key"),
      bind<SSLPathConfig, &SSLPathConfig::Chain>("chain"),
      bind<SSLPathConfig, &SSLPathConfig::Leaf>("leaf"),
      bind<SSLPathConfig, &SSLPathConfig::PKCS12>("pkcs12"),
  };
};

template <>
struct record<PKCS12Config> {
  static constexpr std::string_view name = "config.PKCS12Config";
  static constexpr field<PKCS12Config> fields[] = {
      bind<PKCS12Config, &PKCS12Config::Profile>("profile"),
      bind<PKCS12Config, &PKCS12Config::PasswordFile>("password_file"),
      bind<PKCS12Config, &PKCS12Config::FriendlyName>("friendly_name"),
  };
};

template <>
struct record<AccessConfig> {
  static constexpr std::string_view name = "config.AccessConfig";
  static constexpr field<AccessConfig> fields[] = {
      bind<AccessConfig, &AccessConfig::Permissions>("permissions"),
      bind<AccessConfig, &AccessConfig::Owner>("owner"),
      bind<AccessConfig, &AccessConfig::Group>("group"),
  };
};

template <>
struct record<Service> {
  static constexpr std::string_view name = "config.Service";
  static constexpr field<Service> fields[] = {
      bind<Service, &Service::Name>("name"),
      bind<Service, &Service::Action>("action"),
  };
};

template <>
struct record<VerifyConfig> {
  static constexpr std::string_view name = "config.VerifyConfig";
  static constexpr field<VerifyConfig> fields[] = {
      bind<VerifyConfig, &VerifyConfig::Pair>("pair"),
      bind<VerifyConfig, &VerifyConfig::Connect>("connect"),
      bind<VerifyConfig, &VerifyConfig::ServerName>("server_name"),
      bind<VerifyConfig, &VerifyConfig::Within>("within"),
  };
};

template <>
struct record<Hook> {
  static constexpr std::string_view name = "config.Hook";
  static constexpr field<Hook> fields[] = {
      bind<Hook, &Hook::Command>("command"),
      bind<Hook, &Hook::Timeout>("timeout"),
      bind<Hook, &Hook::On>("on"),
  };
};

template <>
struct record<SSLConfig> {
  static constexpr std::string_view name = "config.SSLConfig";
  static constexpr field<SSLConfig> fields[] = {
      bind<SSLConfig, &SSLConfig::ID>("id"),
      bind<SSLConfig, &SSLConfig::Name>("name"),
      bind<SSLConfig, &SSLConfig::Path>("path"),
      bind<SSLConfig, &SSLConfig::KeyFirst>("key_first"),
      bind<SSLConfig, &SSLConfig::Access>("access"),
      bind<SSLConfig, &SSLConfig::Service>("service"),
      bind<SSLConfig, &SSLConfig::Verify>("verify"),
      bind<SSLConfig, &SSLConfig::PKCS12>("pkcs12"),
      bind<SSLConfig, &SSLConfig::Exec>("exec"),
  };
};

template <>
struct record<Config> {
  static constexpr std::string_view name = "config.Config";
  static constexpr field<Config> fields[] = {
      bind<Config, &Config::Server>("server"),
      bind<Config, &Config::PollInterval>("poll_interval"),
      bind<Config, &Config::PollSplay>("poll_splay"),
      bind<Config, &Config::Sentry>("sentry"),
      bind<Config, &Config::SSL>("ssl"),
  };
};

// Every key path of the file, "ssl[].access.permissions" and so on.
const std::vector<std::string>& allKeyPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    keysOf<Config>("", out);
    return out;
  }();
  return paths;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Insertions, deletions and substitutions that turn a into b, case ignored.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = asciiLower(a[i - 1]) == asciiLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Near enough to be a slip of the pen: one edit in a short key, a third of
// the letters in a longer one.
bool nearKey(std::string_view typed, std::string_view known) {
  return editDistance(typed, known) <= std::max<size_t>(1, std::min(typed.size(), known.size()) / 3);
}

// "ssl[0].service[1]" as "ssl[].service[]".
std::string genericPath(const std::string& path) {
  std::string out;
  bool inIndex = false;
  for (char c : path) {
    if (c == '[') inIndex = true;
    if (c == ']') inIndex = false;
    if (!inIndex || c == '[') out += c;
  }
  return out;
}

std::string_view lastSegment(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

std::string unknownKeyText(const std::string& at, std::string_view key,
                           const std::vector<std::string_view>& siblings) {
  const std::string where = at.empty() ? "at the top level" : "in " + at;
  // A misspelt key of this very mapping.
  std::string_view best;
  size_t bestDistance = std::numeric_limits<size_t>::max();
  for (std::string_view sibling : siblings) {
    const size_t d = editDistance(key, sibling);
    if (d < bestDistance) {
      bestDistance = d;
      best = sibling;
    }
  }
  if (!best.empty() && nearKey(key, best)) {
    return fmt::format("unknown key {} {}; did you mean {}?", base::quote(key), where, base::quote(best));
  }
  // A key of another mapping, indented too far or not far enough: the one
  // sharing most of its path with this mapping, written out from here when it
  // lies below it.
  const std::string here = genericPath(at);
  std::string home;
  size_t homeShared = 0;
  for (bool exact : {true, false}) {
    for (const std::string& path : allKeyPaths()) {
      const std::string_view last = lastSegment(path);
      if (exact ? editDistance(key, last) != 0 : !nearKey(key, last)) continue;
      size_t shared = 0;
      while (shared < path.size() && shared < here.size() && path[shared] == here[shared]) ++shared;
      if (home.empty() || shared > homeShared) {
        home = path;
        homeShared = shared;
      }
    }
    if (!home.empty()) break;
  }
  if (!home.empty()) {
    const std::string shown = withIndicesOf(home, at);
    const bool top = home.find_first_of(".[") == std::string::npos;
    return fmt::format("unknown key {} {}; did you mean {}{}? check the indentation", base::quote(key), where,
                       base::quote(shown), top ? " at the top level" : "");
  }
  std::string known;
  for (std::string_view sibling : siblings) known += (known.empty() ? "" : ", ") + std::string(sibling);
  return fmt::format("unknown key {} {}; the keys there are {}", base::quote(key), where, known);
}

}  // namespace

// ---------------------------------------------------------------------------
// The stream decoder.

namespace {

// libyaml's parser and one event, released whatever way a function leaves.
class EventParser {
 public:
  explicit EventParser(std::string_view bytes) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size());
    }
  }
  ~EventParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // Calls visit with each event until visit returns false or fails.
  template <typename Visit>
  base::Status each(Visit&& visit) {
    if (!ok_) return base::fail("yaml: out of memory");
    for (;;) {
      yaml_event_t event;
      if (yaml_parser_parse(&parser_, &event) == 0) return base::fail(parserError(parser_));
      base::Result<bool> more = visit(static_cast<const yaml_event_t&>(event));
      yaml_event_delete(&event);
      if (!more) return base::fail(more.error());
      if (!*more) return {};
    }
  }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

}  // namespace

struct YAMLStreamDecoder::Parser {
  explicit Parser(std::string bytes) : source(std::move(bytes)), events(source) {
    auto st = checkCharacters(source);
    if (!st) failed = st.error();
  }

  // The next document's tree, or eofError() when none is left.
  base::Result<std::unique_ptr<document>> next() {
    if (failed) return base::fail(*failed);
    auto doc = std::make_unique<document>();
    TreeBuilder builder(*doc);
    bool ended = false;
    auto st = events.each([&](const yaml_event_t& e) -> base::Result<bool> {
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT: return true;
        case YAML_NO_EVENT:
        case YAML_STREAM_END_EVENT: ended = true; return false;
        case YAML_DOCUMENT_END_EVENT: return false;
        default:
          if (auto added = builder.add(e); !added) return base::fail(added.error());
          return true;
      }
    });
    if (!st) failed = st.error();
    if (failed) return base::fail(*failed);
    if (ended) {
      failed = base::eofError();
      return base::fail(*failed);
    }
    return doc;
  }

  const std::string source;
  EventParser events;
  std::optional<base::Error> failed;
};

YAMLStreamDecoder::YAMLStreamDecoder(std::string bytes)
    : parser_(std::make_unique<Parser>(std::move(bytes))) {}

YAMLStreamDecoder::~YAMLStreamDecoder() = default;

base::Status YAMLStreamDecoder::DecodeAll(Config& target, std::vector<Problem>& problems,
                                          std::map<std::string, int>& lines) {
  auto doc = parser_->next();
  if (!doc) return base::fail(doc.error());
  const YAMLNode* root = (*doc)->root;
  if (root == nullptr) return {};
  ProblemList sink(problems, lines);
  Unmarshaler u(sink);
  if (DecodeResult r = u.unmarshal(*root, target); !r) return base::fail(r.error());
  return {};
}

base::Status YAMLStreamDecoder::Decode(Config* target) {
  auto doc = parser_->next();
  if (!doc) return base::fail(doc.error());
  const YAMLNode* root = (*doc)->root;
  if (root == nullptr) return {};
  ErrorTexts sink(knownFields_);
  Unmarshaler u(sink);
  if (target != nullptr) {
    if (DecodeResult r = u.unmarshal(*root, *target); !r) return base::fail(r.error());
  } else {
    if (auto st = u.check(*root); !st) return st;
  }
  if (sink.texts().empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& item : sink.texts()) text.append("\n  ").append(item);
  return base::fail(std::move(text));
}

}  // namespace quorvalin::config
