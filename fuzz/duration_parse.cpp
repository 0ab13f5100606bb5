// Fuzz target: duration text (Duration::Parse), its text form (String) and the
// YAML hook that reads a configured time span.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/config/types.h"
#include "internal/config/yaml.h"

using quorvalin::fuzz::check;
namespace config = quorvalin::config;

namespace {

config::YAMLNode scalar(std::string_view text, bool plain) {
  config::YAMLNode node;
  node.kind = config::YAMLNode::Kind::kScalar;
  node.plain = plain;
  node.line = 1;
  node.value = std::string(text);
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = config::Duration::Parse(text);
  if (parsed) {
    auto back = config::Duration::Parse(parsed->String());
    check(back && *back == *parsed, "the text form of a parsed duration parses back to it");
    if (!text.starts_with('-') && !text.starts_with('+')) {
      // Every span that parses has a negative; an explicit "+" changes nothing.
      auto negated = config::Duration::Parse("-" + std::string(text));
      check(negated && negated->ns == -parsed->ns, "a leading '-' negates the duration");
      auto plus = config::Duration::Parse("+" + std::string(text));
      check(plus && *plus == *parsed, "a leading '+' keeps the duration");
    }
  } else {
    check(parsed.error().text().find(quorvalin::base::quote(text)) != std::string::npos,
          "the error quotes the whole text");
  }

  // Every span's text form parses back, the most negative one included.
  if (size >= sizeof(int64_t)) {
    config::Duration any;
    std::memcpy(&any.ns, data, sizeof any.ns);
    auto back = config::Duration::Parse(any.String());
    check(back && *back == any, "the text form of any duration parses back to it");
  }

  // A quoted scalar is always duration text, trimmed; a plain one may be a
  // count of seconds instead.
  config::Duration fromQuoted;
  auto quoted = fromQuoted.UnmarshalYAML(scalar(text, false));
  auto direct = config::Duration::Parse(quorvalin::base::trimSpace(text));
  check(quoted.has_value() == direct.has_value(), "a quoted scalar is read as duration text");
  if (quoted) check(fromQuoted == *direct, "a quoted scalar gives the parsed duration");
  config::Duration fromPlain;
  (void)fromPlain.UnmarshalYAML(scalar(text, true));
  return 0;
}
