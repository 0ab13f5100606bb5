#include "internal/config/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <spanstream>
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
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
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
// Building the node tree from yaml-cpp's events.

struct document {
  std::deque<YAMLNode> nodes;  // a deque keeps node addresses stable
  const YAMLNode* root = nullptr;
};

std::string shortFormOf(const std::string& tag) {
  constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kCorePrefix)) return "!!" + tag.substr(kCorePrefix.size());
  return tag;
}

// The event handler API has no way to refuse a document other than throwing;
// the exception is yaml-cpp's own parser exception, caught where the parser is
// called, like the ones it throws itself.
class treeBuilder final : public YAML::EventHandler {
 public:
  // source is the text being parsed, for the check of quoted scalars.
  treeBuilder(document& doc, std::string_view source) : doc_(doc), source_(source) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YAMLNode& n = add(mark, Kind::kScalar, "?", anchor);
    complete(n, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAML::ParserException(mark, "unknown anchor");
    if (!it->second.complete) {
      throw YAML::ParserException(
          mark, fmt::format("anchor {} value contains itself", base::quote(it->second.name)));
    }
    YAMLNode& n = add(mark, Kind::kAlias, "", YAML::NullAnchor);
    n.alias = it->second.node;
    n.value = it->second.name;
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (tag != "?") requireClosingQuote(mark);
    YAMLNode& n = add(mark, Kind::kScalar, tag, anchor);
    n.value = value;
    complete(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(add(mark, Kind::kSequence, tag, anchor), anchor, mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(add(mark, Kind::kMapping, tag, anchor), anchor, mark);
  }
  void OnMapEnd() override { close(); }

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pendingAnchor_ = name; }

 private:
  struct anchorInfo {
    std::string name;
    YAMLNode* node = nullptr;
    bool complete = false;
  };
  struct OpenNode {
    YAMLNode* node;
    YAML::anchor_t anchor;
  };

  YAMLNode& add(const YAML::Mark& mark, Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    YAMLNode& n = doc_.nodes.emplace_back();
    n.kind = kind;
    n.line = mark.line + 1;
    if (tag == "?") {
      n.plain = kind == Kind::kScalar;
    } else if (tag != "!") {
      n.tag = shortFormOf(tag);
    }
    if (anchor != YAML::NullAnchor) {
      anchors_[anchor] = anchorInfo{std::move(pendingAnchor_), &n, false};
      pendingAnchor_.clear();
    }
    if (stack_.empty()) {
      if (doc_.root == nullptr) doc_.root = &n;
    } else {
      stack_.back().node->content.push_back(&n);
    }
    return n;
  }

  // yaml-cpp takes a quoted scalar that is never closed as running to the end
  // of the input, which would silently swallow the rest of the file into one
  // value. The scalar's mark points at its properties (anchor, tag) or at its
  // opening quote; the closing quote is looked for from there.
  void requireClosingQuote(const YAML::Mark& mark) {
    std::string_view s = source_;
    // yaml-cpp counts positions after a leading byte order mark.
    size_t i = static_cast<size_t>(mark.pos) + (s.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < s.size() && (s[i] == '&' || s[i] == '!')) {
      while (i < s.size() && !isBlank(s[i])) ++i;
      while (i < s.size() && isBlank(s[i])) ++i;
    }
    if (i >= s.size()) return;
    const char quote = s[i];
    if (quote == '"') {
      for (size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '\\') {
          ++j;
        } else if (s[j] == '"') {
          return;
        }
      }
    } else if (quote == '\'') {
      for (size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] != '\'') continue;
        if (j + 1 < s.size() && s[j + 1] == '\'') {
          ++j;
        } else {
          return;
        }
      }
    } else {
      return;
    }
    throw YAML::ParserException(mark, "found unexpected end of stream while scanning a quoted scalar");
  }

  void complete(YAMLNode&, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor].complete = true;
  }

  void open(YAMLNode& n, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (stack_.size() >= static_cast<size_t>(kMaxYAMLDepth)) {
      throw YAML::ParserException(
          mark, fmt::format("document nested deeper than {} levels", kMaxYAMLDepth));
    }
    stack_.push_back({&n, anchor});
  }

  void close() {
    if (stack_.empty()) return;
    complete(*stack_.back().node, stack_.back().anchor);
    stack_.pop_back();
  }

  document& doc_;
  std::string_view source_;
  std::vector<OpenNode> stack_;
  std::unordered_map<YAML::anchor_t, anchorInfo> anchors_;
  std::string pendingAnchor_;
};

base::Error syntaxError(const YAML::Exception& e) {
  if (e.mark.is_null()) return base::Error("yaml: " + e.msg);
  return base::Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
}

// YAML text is UTF-8 here, made of printable characters (tab and line breaks
// included). yaml-cpp would otherwise guess another encoding from a leading
// NUL byte or replace bad bytes silently, so both are refused up front.
base::Status checkCharacters(std::string_view s) {
  int line = 1;
  for (size_t i = 0; i < s.size();) {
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
template <isRecord T>
struct typeName<T> {
  static std::string get() { return std::string(record<T>::name); }
};
template <typename T>
struct typeName<std::vector<T>> {
  static std::string get() { return "[]" + typeName<T>::get(); }
};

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

class Unmarshaler {
 public:
  explicit Unmarshaler(bool knownFields) : knownFields_(knownFields) {}

  const std::vector<std::string>& errors() const { return errors_; }

  // Decodes node into out. Problems of the document are gathered; a hard
  // failure (a hook's error, a bad explicit tag, excessive aliasing) stops
  // decoding and is returned.
  template <typename T>
  DecodeResult unmarshal(const YAMLNode& node, T& out) {
    ++decodeCount_;
    if (aliasDepth_ > 0) ++aliasCount_;
    if (aliasCount_ > 100 && decodeCount_ > 1000 &&
        static_cast<double>(aliasCount_) / static_cast<double>(decodeCount_) >
            allowedAliasRatio(decodeCount_)) {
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
    std::string tag = shortTag(n);
    std::string value;
    if (tag != "!!seq" && tag != "!!map") {
      value = n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`" : " `" + n.value + "`";
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, tag, value, into));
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
    for (const YAMLNode* child : n.content) {
      T item{};
      DecodeResult r = unmarshal(*child, item);
      if (!r) return r;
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
    // A mapping with a repeated key is not decoded any further.
    if (!uniqueKeys(n)) return false;
    for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
      const YAMLNode& keyNode = *n.content[i];
      std::string key;
      if (DecodeResult r = unmarshal(keyNode, key); !r) return r;
      const field<T>* f = nullptr;
      for (const field<T>& candidate : record<T>::fields) {
        if (candidate.key == key) {
          f = &candidate;
          break;
        }
      }
      if (f == nullptr) {
        if (knownFields_) {
          errors_.push_back(
              fmt::format("line {}: field {} not found in type {}", keyNode.line, key, into));
        }
        continue;
      }
      if (DecodeResult r = f->decode(*this, *n.content[i + 1], out); !r) return r;
    }
    return true;
  }

  // Gathers one problem for every repeat of a key, naming the line of its first
  // occurrence. Returns false when there was a repeat.
  bool uniqueKeys(const YAMLNode& mapping) {
    std::unordered_map<std::string, int> firstLine;
    bool unique = true;
    for (size_t i = 0; i < mapping.content.size(); i += 2) {
      const YAMLNode& k = *mapping.content[i];
      if (k.kind != Kind::kScalar && k.kind != Kind::kAlias) continue;
      std::string id(1, static_cast<char>(k.kind));
      id += k.value;
      auto [it, inserted] = firstLine.emplace(std::move(id), k.line);
      if (!inserted) {
        errors_.push_back(fmt::format("line {}: mapping key {} already defined at line {}", k.line,
                                      base::quote(k.value), it->second));
        unique = false;
      }
    }
    return unique;
  }

  bool knownFields_;
  std::vector<std::string> errors_;
  int64_t decodeCount_ = 0;
  int64_t aliasCount_ = 0;
  int aliasDepth_ = 0;
};

template <typename T, auto Member>
DecodeResult member(Unmarshaler& u, const YAMLNode& n, T& out) {
  return u.unmarshal(n, out.*Member);
}

template <>
struct record<ServerConfig> {
  static constexpr std::string_view name = "config.ServerConfig";
  static constexpr field<ServerConfig> fields[] = {
      {"base_url", member<ServerConfig, &ServerConfig::BaseURL>},
      {"timeout", member<ServerConfig, &ServerConfig::Timeout>},
      {"agent_token", member<ServerConfig, &ServerConfig::AgentToken>},
  };
};

template <>
struct record<SentryConfig> {
  static constexpr std::string_view name = "config.SentryConfig";
  static constexpr field<SentryConfig> fields[] = {
      {"dsn", member<SentryConfig, &SentryConfig::DSN>},
      {"debug", member<SentryConfig, &SentryConfig::Debug>},
      {"stacktrace", member<SentryConfig, &SentryConfig::StackTrace>},
      {"sample", member<SentryConfig, &SentryConfig::Sample>},
      {"tracing", member<SentryConfig, &SentryConfig::Tracing>},
      {"default_pii", member<SentryConfig, &SentryConfig::DefaultPII>},
      {"release", member<SentryConfig, &SentryConfig::Release>},
      {"environment", member<SentryConfig, &SentryConfig::Environment>},
      {"logs", member<SentryConfig, &SentryConfig::Logs>},
      {"sync_transport", member<SentryConfig, &SentryConfig::SyncTransport>},
  };
};

template <>
struct record<SSLPathConfig> {
  static constexpr std::string_view name = "config.SSLPathConfig";
  static constexpr field<SSLPathConfig> fields[] = {
      {"full", member<SSLPathConfig, &SSLPathConfig::Full>},
      {"cert", member<SSLPathConfig, &SSLPathConfig::Cert>},
      {"key", member<SSLPathConfig, &SSLPathConfig::Key>},
  };
};

template <>
struct record<AccessConfig> {
  static constexpr std::string_view name = "config.AccessConfig";
  static constexpr field<AccessConfig> fields[] = {
      {"permissions", member<AccessConfig, &AccessConfig::Permissions>},
      {"owner", member<AccessConfig, &AccessConfig::Owner>},
      {"group", member<AccessConfig, &AccessConfig::Group>},
  };
};

template <>
struct record<Service> {
  static constexpr std::string_view name = "config.Service";
  static constexpr field<Service> fields[] = {
      {"name", member<Service, &Service::Name>},
      {"action", member<Service, &Service::Action>},
  };
};

template <>
struct record<SSLConfig> {
  static constexpr std::string_view name = "config.SSLConfig";
  static constexpr field<SSLConfig> fields[] = {
      {"id", member<SSLConfig, &SSLConfig::ID>},
      {"name", member<SSLConfig, &SSLConfig::Name>},
      {"path", member<SSLConfig, &SSLConfig::Path>},
      {"key_first", member<SSLConfig, &SSLConfig::KeyFirst>},
      {"access", member<SSLConfig, &SSLConfig::Access>},
      {"service", member<SSLConfig, &SSLConfig::Service>},
  };
};

template <>
struct record<Config> {
  static constexpr std::string_view name = "config.Config";
  static constexpr field<Config> fields[] = {
      {"server", member<Config, &Config::Server>},
      {"poll_interval", member<Config, &Config::PollInterval>},
      {"sentry", member<Config, &Config::Sentry>},
      {"ssl", member<Config, &Config::SSL>},
  };
};

}  // namespace

// ---------------------------------------------------------------------------
// The stream decoder.

struct YAMLStreamDecoder::Parser {
  explicit Parser(std::string bytes) : source(std::move(bytes)), in(std::span<const char>(source)) {
    auto st = checkCharacters(source);
    if (!st) failed = st.error();
    parser.Load(in);
  }

  // The next document's tree, or eofError() when none is left.
  base::Result<std::unique_ptr<document>> next() {
    if (failed) return base::fail(*failed);
    auto doc = std::make_unique<document>();
    treeBuilder builder(*doc, source);
    try {
      if (!parser.HandleNextDocument(builder)) return base::fail(base::eofError());
    } catch (const YAML::Exception& e) {
      failed = syntaxError(e);
    } catch (const std::exception& e) {
      failed = base::Error(std::string("yaml: ") + e.what());
    }
    if (failed) return base::fail(*failed);
    return doc;
  }

  const std::string source;
  std::ispanstream in;
  YAML::Parser parser;
  std::optional<base::Error> failed;
};

YAMLStreamDecoder::YAMLStreamDecoder(std::string bytes)
    : parser_(std::make_unique<Parser>(std::move(bytes))) {}

YAMLStreamDecoder::~YAMLStreamDecoder() = default;

base::Status YAMLStreamDecoder::Decode(Config* target) {
  auto doc = parser_->next();
  if (!doc) return base::fail(doc.error());
  const YAMLNode* root = (*doc)->root;
  if (root == nullptr) return {};
  Unmarshaler u(knownFields_);
  if (target != nullptr) {
    if (DecodeResult r = u.unmarshal(*root, *target); !r) return base::fail(r.error());
  } else {
    if (auto st = u.check(*root); !st) return st;
  }
  if (u.errors().empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& item : u.errors()) text.append("\n  ").append(item);
  return base::fail(std::move(text));
}

}  // namespace quorvalin::config
