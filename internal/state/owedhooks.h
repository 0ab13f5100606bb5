// The deploy hooks a repair still owes, kept beside the state file so that a
// restart retries them. (A hook after a new serial needs no note: the serial
// is recorded only once its hooks ran.)
#pragma once

#include <compare>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::state {

// One owed hook: its entry's state key and its command as configured. A
// hook whose entry or command no configuration names any more is no longer
// owed by anyone.
struct OwedHook {
  std::string entry;
  std::vector<std::string> command;

  friend auto operator<=>(const OwedHook&, const OwedHook&) = default;
  friend bool operator==(const OwedHook&, const OwedHook&) = default;
};

using OwedHooks = std::set<OwedHook>;

// "STATE.owed-hooks" in the state file's folder.
[[nodiscard]] std::string OwedHooksPath(const std::string& statePath);

// Reads the owed hooks at `path`: a header line, then one hook per line, its
// fields separated by tabs ("%" escapes "%", tab and line feed). A missing
// file owes nothing; other failures read "read owed hooks PATH: ..." or
// "decode owed hooks PATH: ...".
[[nodiscard]] base::Result<OwedHooks> LoadOwedHooks(const std::string& path);

// Replaces the file at `path` (mode 0600) through the state file's writer;
// nothing owed removes it.
[[nodiscard]] base::Status SaveOwedHooks(const std::string& path, const OwedHooks& hooks);

}  // namespace quorvalin::state
