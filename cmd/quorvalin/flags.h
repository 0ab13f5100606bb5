// The command line of quorvalin: three options, parsed by hand because the
// syntax (one or two dashes, inline values, booleans that take only an inline
// value, the first non-option ending the list) matches no option library.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::cmd {

// The parsed options. Each keeps its default when not given.
struct Options {
  std::string config;  // "Path to YAML config file (required)"
  std::string state;   // "Path to state file (default: /var/lib/quorvalin/state.json)"
  bool once = false;   // "Run a single poll iteration and exit"
};

// Parses the arguments (without the program name) from left to right.
//
// "-name" and "--name" are the same option; "name=value" gives an inline value.
// A string option without an inline value takes the next argument, whatever it
// looks like; the boolean "once" takes only an inline value. "--" ends the
// options and is consumed; the first argument that is not an option (a plain
// word or a lone "-") also ends them; everything after the end is ignored. A
// repeated option keeps its last value.
//
// The first parse error stops parsing and is returned with its text, for
// example "flag provided but not defined: -x" or "flag: help requested". No
// usage text is ever produced.
[[nodiscard]] base::Result<Options> parseFlags(const std::vector<std::string>& args);

}  // namespace quorvalin::cmd
