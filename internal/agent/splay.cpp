// The per-host phase: a hash of the host's identity and the state path.

#include "internal/agent/splay.h"

#include <limits.h>
#include <unistd.h>

#include "internal/base/io.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

namespace {

// A machine id is 33 bytes; anything far larger is not one.
constexpr size_t kMaxMachineIDBytes = 4096;

base::Result<std::string> platformReadMachineID() { return base::readWholeFile(kMachineIDPath, kMaxMachineIDBytes); }

std::string platformHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// FNV-1a, 64 bits: byte by byte, no seed, no dependence on the platform's
// endianness or the standard library's std::hash, so a phase never moves
// with an upgrade.
constexpr uint64_t kFNVOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFNVPrime;
  }
  return h;
}

// splitmix64's finaliser. FNV-1a alone does not avalanche: a multiply carries
// a change only upwards, so its low bits depend only on the low bits of the
// input bytes, and how well "hash mod splay" spreads would depend on the splay.
// The finaliser lets every input bit reach every output bit.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::function<base::Result<std::string>()> readMachineID = platformReadMachineID;
std::function<std::string()> hostName = platformHostName;

std::string hostIdentity() {
  if (auto id = readMachineID(); id) {
    std::string trimmed = base::trimSpace(*id);
    if (!trimmed.empty()) return trimmed;
  }
  return hostName();
}

uint64_t phaseHash(std::string_view host, std::string_view statePath) {
  // The NUL between the two keeps ("ab", "c") and ("a", "bc") apart; neither a
  // machine id, a host name nor a path holds one.
  uint64_t h = fnv1a(kFNVOffset, host);
  h = fnv1a(h, std::string_view("\0", 1));
  h = fnv1a(h, statePath);
  return mix64(h);
}

std::chrono::nanoseconds pollPhase(std::string_view host, std::string_view statePath, std::chrono::nanoseconds splay) {
  if (splay.count() <= 0) return std::chrono::nanoseconds(0);
  // The modulo's bias is below splay / 2^64: under 2e-8 for a splay of a week.
  const uint64_t n = static_cast<uint64_t>(splay.count());
  return std::chrono::nanoseconds(static_cast<int64_t>(phaseHash(host, statePath) % n));
}

std::chrono::nanoseconds hostPhase(std::string_view statePath, std::chrono::nanoseconds splay) {
  if (splay.count() <= 0) return std::chrono::nanoseconds(0);
  return pollPhase(hostIdentity(), statePath, splay);
}

}  // namespace quorvalin::agent
