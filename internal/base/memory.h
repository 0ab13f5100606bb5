// Memory a long-running process hands back between bursts of work.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvalin::base {

// Hands the pages of the main thread's stack that lie below the caller's
// frame back to the system (madvise MADV_DONTNEED): a deep call chain (a poll
// with its libraries) leaves them written, and they stay with the process
// while it waits. They are free for the stack to grow into again, zero-filled.
// The page just below the caller's frame is kept for the calls that follow.
// Another thread's stack is left alone: it may be memory its creator handed
// it, with data of its own below. Returns how many bytes were handed back; 0
// on any other thread, or when the stack's mapping is not found or the system
// refuses.
size_t ReleaseUnusedStack();

// Hands the blocks the C library keeps for the calling thread back to the
// shared heap. glibc's malloc keeps up to seven freed blocks of each size up
// to about 1 kB per thread (its "tcache") for the thread's next requests; to
// the heap they are in use, so each can keep a page that is otherwise free
// from going back to the system. Nothing but the end of a thread empties such
// a cache: the blocks are taken out of the caller's cache and freed on a
// short-lived thread of their own, whose cache goes back to the heap as it
// ends. Follow with malloc_trim to hand the pages back.
void ReturnCachedBlocks();

// A mapping of this process, [start, end).
struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool mainStack = false;  // the main thread's stack ("[stack]")

  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The mapping that holds `address`, from /proc/self/maps; empty when none
// does or the file cannot be read.
std::optional<Mapping> MappingOf(uintptr_t address);

}  // namespace quorvalin::base
