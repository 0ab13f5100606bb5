// systemd's file conventions as quorvalinctl reads them: unit files and their
// drop-ins (for the sandbox, sandbox.h), and the environment files units load
// with EnvironmentFile= (for plan run by hand). One reader of lines serves
// both, so the two agree on comments, white space and where a value ends.
//
// Only what the commands need is read: no escapes, no line continuations, no
// specifiers. A backslash stays in the value, and a line after a trailing
// backslash is a line of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::overview {

enum class SystemdFile {
  unit,         // "[Section]" headings; values as written
  environment,  // no sections; "export " before a name and one pair of quotes around a value dropped
};

// One KEY=VALUE line, key and value trimmed of white space.
struct Assignment {
  std::string section;  // the heading in force, "[Service]"; empty before any (and in environment files)
  std::string key;
  std::string value;
  bool operator==(const Assignment&) const = default;
};

// The assignments of a file's text, in order. Lines end at line feeds and are
// trimmed; empty lines and those starting with # or ; are skipped, as are
// lines without "=" or with nothing before it.
[[nodiscard]] std::vector<Assignment> ParseSystemdFile(std::string_view text, SystemdFile kind);

// The white-space separated words of a path list (ReadWritePaths= and the
// like), each without its "-" (missing is fine) and "+" prefixes.
[[nodiscard]] std::vector<std::string> PathWords(std::string_view value);

// Takes over the variables of an environment file that the caller's
// environment leaves unset or empty, so that plan run by hand reaches the
// service as the daemon does. Fails with "read env file PATH: CAUSE".
[[nodiscard]] base::Status ApplyEnvFile(const std::string& path);

}  // namespace quorvalin::overview
