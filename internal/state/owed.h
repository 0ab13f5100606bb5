// The service actions a poll owes: the units whose files were rewritten while
// their action failed or was held back, or whose served certificate did not
// verify. Kept in a file of its own beside the state file, "STATE.owed": a
// header line, then one unit name per line.
#pragma once

#include <set>
#include <string>

#include "internal/base/error.h"

namespace quorvalin::state {

using Owed = std::set<std::string>;

// The owed actions' path for a state file: "STATE.owed" in the same folder.
[[nodiscard]] std::string OwedPath(const std::string& statePath);

// Reads the owed actions at `path`; a missing file owes nothing. Other
// failures read "read owed actions PATH: ..." or "decode owed actions PATH:
// ...".
[[nodiscard]] base::Result<Owed> LoadOwed(const std::string& path);

// Replaces the file at `path` (mode 0600) through the state file's writer.
[[nodiscard]] base::Status SaveOwed(const std::string& path, const Owed& owed);

}  // namespace quorvalin::state
