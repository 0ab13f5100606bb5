// Cheap per-thread random numbers for names and sampling (not for secrets).
#pragma once

#include <cstdint>

namespace quorvalin::base {

// The next number of this thread's generator (splitmix64), seeded from
// std::random_device at the thread's first draw. Its whole state is eight
// bytes of thread-local storage: every thread of the process, also one that
// never draws, carries the static thread-local storage of the program, so a
// Mersenne Twister there (2.5 to 5 kB each) is memory in every stack.
[[nodiscard]] uint64_t Random64();

}  // namespace quorvalin::base
