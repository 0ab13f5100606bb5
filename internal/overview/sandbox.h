// What the installed daemon units let the daemon write: systemd's file-system
// sandbox (ProtectSystem=, ProtectHome=, ReadWritePaths=, ReadOnlyPaths=,
// StateDirectory=) and UMask=, read from each unit file and its drop-ins as
// systemd finds them. check uses it to tell where a target folder is
// read-only or out of sight under a unit, and which mode a folder the daemon
// creates gets there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvalin::overview {

// The units that run the daemon: loop mode and the timer's single polls.
inline constexpr const char* kDaemonUnits[] = {"quorvalin.service", "quorvalin-once.service"};

// A folder that a setting of the unit takes from the daemon.
struct SandboxRule {
  std::string folder;   // "/" for ProtectSystem=strict
  std::string setting;  // the assignment that made it: "ProtectSystem=strict", "ReadOnlyPaths=/etc/quorvalin"
  std::string source;   // the unit file or drop-in that holds it
};

struct UnitSandbox {
  std::string unit;                  // "quorvalin.service"
  std::vector<std::string> sources;  // the unit file, then its drop-ins, as read (under root)
  // Folders read-only to the daemon: ProtectSystem=, ProtectHome=read-only,
  // ReadOnlyPaths=.
  std::vector<SandboxRule> readOnly;
  // Folders out of the daemon's sight, whatever ReadWritePaths= says:
  // ProtectHome=yes and tmpfs.
  std::vector<SandboxRule> hidden;
  // Folders open to the daemon, one list per setting: an empty
  // ReadWritePaths= resets its own list and leaves StateDirectory= alone.
  std::vector<std::string> readWritePaths;  // ReadWritePaths=
  std::vector<std::string> stateDirs;       // StateDirectory=, below /var/lib
  std::optional<uint32_t> umask;
  // TimeoutStartSec= as set by the unit or a drop-in (0: no bound), and where.
  std::optional<int64_t> startTimeoutNs;
  std::string startTimeoutRule;  // "TimeoutStartSec=15min in PATH"
};

// The unit and its drop-ins under root ("/" on the host): the unit from the
// first of /etc/systemd/system, /run/systemd/system, /usr/lib/systemd/system
// and /lib/systemd/system that holds it; the drop-ins (*.conf) from NAME.d,
// from the folders of its dash prefixes ("quorvalin-.service.d") and from
// service.d in all of them, a file name in an earlier folder or a more
// specific one hiding the same name elsewhere, applied in order of file name.
// Nothing when the unit is not installed.
[[nodiscard]] std::optional<UnitSandbox> ReadUnitSandbox(const std::string& root,
                                                         const std::string& unit = "quorvalin.service");

// The sandboxes of the kDaemonUnits installed under root, in that order.
[[nodiscard]] std::vector<UnitSandbox> ReadDaemonSandboxes(const std::string& root);

// How a unit's sandbox treats a folder: writable, read-only or hidden, and
// the rule that decides (empty when writable).
struct FolderAccess {
  enum class Kind { writable, readOnly, hidden };
  Kind kind = Kind::writable;
  SandboxRule rule;
};

// A hidden folder stays hidden; otherwise the longest of the listed folders
// that holds dir decides, a writable one winning a tie; none means writable.
[[nodiscard]] FolderAccess AccessUnder(const UnitSandbox& sb, const std::string& dir);

// Whether the daemon may create files in folder dir under the sandbox.
[[nodiscard]] bool WritableUnder(const UnitSandbox& sb, const std::string& dir);

}  // namespace quorvalin::overview
