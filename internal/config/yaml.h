// The strict YAML reader behind Load: libyaml parses the text, this layer
// builds a node tree, resolves the tags of plain scalars as the YAML 1.2 core
// schema does, and decodes a document into the configuration records with
// unknown keys, repeated keys and wrongly typed values gathered into one error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::config {

struct Config;
struct Problem;

// One node of a parsed document. Nodes are owned by their document and point
// at each other; an alias points at the node its anchor names.
struct YAMLNode {
  enum class Kind : uint8_t { kScalar, kSequence, kMapping, kAlias };

  Kind kind = Kind::kScalar;
  // A scalar written without quotes, block indicator or tag: its type comes
  // from its text.
  bool plain = false;
  // 1-based line of the node's first character.
  int line = 0;
  // The explicit tag in short form ("!!int", "!!str", "!local"); empty when the
  // file writes none.
  std::string tag;
  // The scalar's text as written (after YAML's own folding and escapes); for an
  // alias, the anchor's name.
  std::string value;
  // Sequence items in order; for a mapping keys and values alternating.
  std::vector<const YAMLNode*> content;
  // The aliased node, for kAlias.
  const YAMLNode* alias = nullptr;
};

// The node's tag in short form: the explicit tag when there is one, "!!map" or
// "!!seq" for collections, "!!str" for a quoted or block scalar, and for a plain
// scalar the core schema's "!!null", "!!bool", "!!int", "!!float" or "!!str".
// An alias has the tag of the node it names.
[[nodiscard]] std::string shortTag(const YAMLNode& node);

// A scalar's typed value. For "!!int" and "!!float" number holds the value (an
// integer too large for int64 is kept approximately, which is all a float
// field needs); for "!!bool" boolean holds it.
struct YAMLScalar {
  std::string tag;
  bool boolean = false;
  double number = 0;
};

// Resolves a scalar. A plain scalar never fails. An explicit core tag whose
// text does not fit fails ("cannot decode !!str `abc` as a !!int"); explicit
// tags outside the core schema keep the text as it is.
[[nodiscard]] base::Result<YAMLScalar> resolveScalar(const YAMLNode& node);

// Documents nested deeper than this are refused while parsing.
inline constexpr int kMaxYAMLDepth = 256;

// The reader's stream decoder: decodes the documents of a byte stream one at a
// time. Not safe for concurrent use.
class YAMLStreamDecoder {
 public:
  explicit YAMLStreamDecoder(std::string bytes);
  ~YAMLStreamDecoder();
  YAMLStreamDecoder(const YAMLStreamDecoder&) = delete;
  YAMLStreamDecoder& operator=(const YAMLStreamDecoder&) = delete;

  // Decodes the next document into *target, or parses and checks it and
  // throws it away when target is null. Returns base::eofError() when no
  // document is left. A syntax error names the line ("yaml: line 3: ...") and
  // ends the stream: every later call returns it again.
  [[nodiscard]] base::Status Decode(Config* target);
  // Decodes the next document into *target for an operator's review rather
  // than for a start: unknown keys, repeated keys, wrongly typed values,
  // refused durations and permissions and bad explicit tags are all appended
  // to problems, each with its key path, line and ssl entry, and decoding
  // goes on past them (a repeated key's last value wins). lines receives the
  // line of every key path the document writes ("ssl[0].path.full", and
  // "ssl[0]" for the item). Only what leaves no document to look at is returned: a syntax
  // error, the end of the stream, excessive aliasing.
  [[nodiscard]] base::Status DecodeAll(Config& target, std::vector<Problem>& problems,
                                       std::map<std::string, int>& lines);
  // With true, keys that match no field of a record are errors.
  void KnownFields(bool enable) { knownFields_ = enable; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  bool knownFields_ = false;
};

}  // namespace quorvalin::config
