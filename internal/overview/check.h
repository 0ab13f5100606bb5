// Read-only checks of a loaded configuration, for what the loader itself does
// not look at: where the files go, whether owner and group resolve, and what the
// service manager and the API client will make of the entries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/overview/sandbox.h"

namespace quorvalin::overview {

enum class Severity { warning, error };

// "warning" or "error".
[[nodiscard]] const char* SeverityName(Severity s);

// One problem found in a configuration.
struct Finding {
  Severity severity = Severity::warning;
  int entry = -1;      // index in ssl, -1 for a key outside the entries
  std::string ref;     // the entry's dependency reference, empty outside the entries
  std::string key;     // the key concerned, "ssl[0].path.full", "server.base_url"
  std::string message;
  int line = 0;        // the key's line in the file, 0 when unknown or not written
};

struct CheckOptions {
  // Ask the service manager about every unit the entries name.
  bool units = false;
  // The file cfg was loaded from; when set, its mode is checked too.
  std::string configPath;
  // The installed daemon units' sandboxes (ReadDaemonSandboxes): for each, the
  // target folders the unit keeps read-only or hides are reported, naming the
  // unit, and a missing folder's mode is the one its UMask= gives.
  std::vector<UnitSandbox> sandboxes;
};

// The checks, in this order: with options.configPath, a configuration file
// that group or others may read while it holds server.agent_token or sentry.dsn
// (one warning for each); the base URL; the host's identity behind poll_splay;
// per entry in configuration order its
// paths (relative, folder missing or not writable or kept from the daemon by a
// unit, a symbolic link, a path used twice), its owner and group, its
// permissions, its hooks (one the daemon would refuse to run as root, or
// could not start), the names of its units; state keys shared by two entries; with
// options.units whether systemd knows the units. Nothing is written and,
// without units, nothing is run. cfg may be one that Inspect decoded despite
// problems: what those left empty is not judged again.
[[nodiscard]] std::vector<Finding> Check(const base::Context& ctx, const config::Config& cfg,
                                         const CheckOptions& options);

// The lines of the units' environment file that systemd's EnvironmentFile=
// drops (unitfile.h), one warning each under the key `shownPath` with the
// file's line; a file systemd drops whole is one warning.
[[nodiscard]] std::vector<Finding> EnvironmentFileFindings(const std::string& shownPath, std::string_view text);

// The problems Inspect found in the file, as errors: the daemon refuses to
// start with any of them. An entry's findings carry its index and reference.
[[nodiscard]] std::vector<Finding> ProblemFindings(const config::Config& cfg,
                                                   const std::vector<config::Problem>& problems);

// Why systemd would refuse a unit name as the daemon hands it to systemctl,
// or what systemctl would make of it; nullopt for a name it takes as it is.
// A name without a type suffix is a service to systemctl and passes.
struct UnitNameVerdict {
  Severity severity = Severity::error;
  std::string message;
};
[[nodiscard]] std::optional<UnitNameVerdict> JudgeUnitName(const std::string& name);

// The exit status for a list of findings: 0 none, 1 any error, 2 warnings only.
[[nodiscard]] int CheckExitCode(const std::vector<Finding>& findings);

// How Check looks at a folder, replaceable by tests: whether it exists as a
// folder, and whether the process may create files in it.
struct FolderFacts {
  bool exists = false;
  bool isDir = false;
  bool writable = false;
};
extern std::function<FolderFacts(const std::string& path)> folderFacts;

}  // namespace quorvalin::overview
