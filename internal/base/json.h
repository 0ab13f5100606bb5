// The JSON string writer behind the bytes that must be exact: log lines and the
// state file. Parsing is left to nlohmann-json.
#pragma once

#include <string>
#include <string_view>

namespace quorvalin::base {

// Escapes a JSON string literal carries beyond what JSON requires.
struct JSONEscape {
  // "<", ">" and "&" as \u003c, \u003e and \u0026, so the text is safe inside HTML.
  bool html = false;
  // U+2028 and U+2029 as \u2028 and \u2029, so the text is safe inside JavaScript.
  bool lineSeparators = false;
};

// Appends s to out as a JSON string literal, quotes included: \" \\ \n \r \t,
// other control characters below U+0020 as \u00XX (lower-case hex), each byte
// that is not valid UTF-8 as \ufffd (so the result is always valid UTF-8), and
// everything else as it is, apart from what opts asks to escape.
void appendJSONString(std::string& out, std::string_view s, JSONEscape opts = {});

}  // namespace quorvalin::base
