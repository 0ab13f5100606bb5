/*
 * Copies the input into a quoted literal in one pass, with ASCII bytes handled by a switch and the
 * rest decoded as UTF-8 runes. Valid runes are copied byte for byte, so only escaped or invalid
 * parts change.
 */
#include "internal/base/json.h"

#include "internal/base/text.h"

namespace quorvalin::base {

namespace {

void appendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, JSONEscape opts) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<':
        case '>':
        case '&':
          if (opts.html) {
            appendHex4(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            appendHex4(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decoding starts only at bytes from 0x80 up, so quotes and control characters never reach
    // this branch.
    DecodedRune r = decodeRune(s, i);
    if (!r.valid) {
      // The replacement is written as an ASCII escape, not as the raw U+FFFD bytes.
      out.append("\\ufffd");
    } else if (opts.lineSeparators && (r.rune == 0x2028 || r.rune == 0x2029)) {
      appendHex4(out, static_cast<unsigned>(r.rune));
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

}  // namespace quorvalin::base
