// What the installed daemon unit lets the daemon write: systemd's file-system
// sandbox (ProtectSystem=, ReadWritePaths=, ReadOnlyPaths=, StateDirectory=)
// and its UMask=, read from the unit file and its drop-ins as systemd finds
// them. check uses it to tell where a target folder is read-only under the
// unit, and which mode a folder the daemon creates gets there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvalin::overview {

struct UnitSandbox {
  std::vector<std::string> sources;  // the unit file, then its drop-ins, as read (under root)
  // Folders read-only to the daemon by ProtectSystem= ("/" for strict).
  std::vector<std::string> readOnly;
  std::vector<std::string> writable;  // ReadWritePaths= and StateDirectory= folders
  std::optional<uint32_t> umask;
};

// The unit and its drop-ins (*.conf in NAME.d) under root ("/" on the host):
// the unit from the first of /etc/systemd/system, /run/systemd/system,
// /usr/lib/systemd/system and /lib/systemd/system that holds it, the drop-ins
// from all of them, a file name in an earlier folder hiding the same name in a
// later one, applied in order of file name. Nothing when the unit is not
// installed.
[[nodiscard]] std::optional<UnitSandbox> ReadUnitSandbox(const std::string& root,
                                                         const std::string& unit = "quorvalin.service");

// Whether the daemon may create files in folder dir under the sandbox: the
// longest of the listed folders that holds dir decides; none means writable.
[[nodiscard]] bool WritableUnder(const UnitSandbox& sb, const std::string& dir);

}  // namespace quorvalin::overview
