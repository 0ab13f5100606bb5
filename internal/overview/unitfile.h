// systemd's file conventions as quorvalinctl reads them: unit files and their
// drop-ins (for the sandbox, sandbox.h), and the environment files units load
// with EnvironmentFile= (for plan run by hand, and for check, which reports
// the lines systemd drops).
//
// Of unit files only what the commands need is read: no escapes, no line
// continuations, no specifiers. A backslash stays in the value, and a line
// after a trailing backslash is a line of its own. Environment files are read
// exactly as the service manager reads them (systemd 252's reader): quotes,
// escapes, continuation lines and the names it refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::overview {

enum class SystemdFile {
  unit,  // "[Section]" headings; values as written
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

// A systemd time span ("15min", "1h 30min", "90" for seconds, "500ms"), in
// nanoseconds; 0 for "infinity" and "0", which both mean no bound; nothing
// for a text systemd would refuse.
[[nodiscard]] std::optional<int64_t> ParseTimeSpan(std::string_view text);

// A line of an environment file that the service manager drops.
struct IgnoredLine {
  int line = 0;        // 1-based, where the dropped assignment starts
  // The name as the service manager saw it, never the value (which may be a
  // secret); empty for a line a comment swallowed.
  std::string key;
  std::string reason;  // why, with what to write instead where there is something
  bool operator==(const IgnoredLine&) const = default;
};

// What the service manager takes from an environment file.
struct EnvironmentFile {
  std::vector<Assignment> vars;      // in order; a later assignment of a name replaces the earlier one
  std::vector<IgnoredLine> ignored;  // in order
  // An assignment that is not valid UTF-8 makes systemd drop the whole file
  // (the units load it with "-", so they start without its variables); the
  // line and why, empty when none.
  std::optional<IgnoredLine> refused;
};

// Reads an environment file's text as systemd's EnvironmentFile= does: lines
// whose first non-blank character is # or ; are comments (one ending in a
// backslash runs on into the next line); KEY=VALUE with blanks around the key
// and before the value dropped and the unquoted value's trailing blanks
// chomped; single quotes keep everything; double quotes drop the backslash
// before " \ ` $ and a line feed and keep it before anything else; outside
// quotes a backslash keeps the next character and a backslash at a line's end
// joins the next line; quoted and unquoted parts run together ("a"b is ab).
// A key without "=" is dropped silently, and an assignment whose name is not
// letters, digits and "_" (not starting with a digit) is dropped with a log
// line: "export NAME=..." among them.
[[nodiscard]] EnvironmentFile ParseEnvironmentFile(std::string_view text);

// Takes over the variables of an environment file that the caller's
// environment leaves unset or empty, so that plan run by hand reaches the
// service as the daemon does. Fails with "read env file PATH: CAUSE".
[[nodiscard]] base::Status ApplyEnvFile(const std::string& path);

}  // namespace quorvalin::overview
