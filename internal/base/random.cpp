/*
 * Steps a per-thread counter by a fixed odd constant and returns a scrambled copy of it, so
 * threads draw without a lock.
 */
#include "internal/base/random.h"

#include <random>

namespace quorvalin::base {

namespace {

uint64_t seed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

uint64_t Random64() {
  thread_local uint64_t state = seed();
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace quorvalin::base
