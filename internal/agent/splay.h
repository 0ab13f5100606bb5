// The loop's per-host phase. Hosts that start together (a power event, a fleet
// reboot, an orchestrated restart) would otherwise poll together for as long as
// they run; with poll_splay each host shifts its grid by a phase of its own in
// [0, poll_splay). The phase is derived, not drawn, so a restart never moves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvalin::agent {

// Where the host's identity is read from first.
inline constexpr const char* kMachineIDPath = "/etc/machine-id";

// Reads the machine id file (kMachineIDPath) as it is.
extern std::function<base::Result<std::string>()> readMachineID;
// The host name; empty when it cannot be read.
extern std::function<std::string()> hostName;

// What names this host: the machine id, trimmed, or the host name where that
// file is missing, unreadable or blank; empty when neither can be had.
[[nodiscard]] std::string hostIdentity();

// A well-mixed 64-bit hash of the host identity and the state file path.
// Stable across runs, builds and platforms: it is part of the phase a fleet
// relies on.
[[nodiscard]] uint64_t phaseHash(std::string_view host, std::string_view statePath);

// phaseHash mod splay: a phase in [0, splay); 0 when splay is not positive.
[[nodiscard]] std::chrono::nanoseconds pollPhase(std::string_view host, std::string_view statePath,
                                                 std::chrono::nanoseconds splay);

// The phase of this host for a state path. Without a splay the host's identity
// is not read at all.
[[nodiscard]] std::chrono::nanoseconds hostPhase(std::string_view statePath, std::chrono::nanoseconds splay);

}  // namespace quorvalin::agent
