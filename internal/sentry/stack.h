// Stack traces of the capturing call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvalin::sentry {

inline constexpr size_t kMaxFrames = 50;

struct Frame {
  std::string Function;  // demangled; empty when the binary exports no symbol for it
  std::string Package;   // the binary or shared object holding the code
  uintptr_t Address = 0;
};

// The calling thread's stack, ordered caller to callee, without the
// error-reporting client's own innermost frames; the kMaxFrames frames nearest
// the call are kept.
std::vector<Frame> captureStack();

// {"frames": [...]} as events carry it, instruction_addr in hex.
nlohmann::json stacktraceJSON(const std::vector<Frame>& frames);

}  // namespace quorvalin::sentry
