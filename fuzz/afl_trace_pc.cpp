// Edge coverage for AFL++ from GCC's own instrumentation. The packaged AFL++
// GCC plugin refuses this compiler build, so the fuzz build compiles every
// source with -fsanitize-coverage=trace-pc, which calls the function below at
// the start of each basic block, and this file turns those calls into AFL++'s
// edge counts. The map, the fork server and the persistent loop come from
// AFL++'s runtime (afl-compiler-rt.o), which the fuzz executables link.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

namespace {

// AFL++'s default map size; the runtime's map is never smaller.
constexpr uintptr_t kMapMask = (uintptr_t{1} << 16) - 1;

thread_local uintptr_t previousBlock = 0;

}  // namespace

// The fuzz executables are linked without PIE, so a block's address is the
// same in every run and its map slot stays stable across fuzzing sessions,
// afl-cmin and afl-tmin.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  pc *= uintptr_t{0x9E3779B97F4A7C15};
  pc ^= pc >> 29;
  const uintptr_t block = pc & kMapMask;
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}
