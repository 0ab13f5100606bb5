#include "internal/base/memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "internal/base/io.h"

namespace quorvalin::base {

namespace {

// The hexadecimal number at s[i..] up to `stop`; false when there is none.
bool parseHex(const char* s, size_t n, size_t& i, char stop, uintptr_t& out) {
  out = 0;
  const size_t from = i;
  for (; i < n && s[i] != stop; ++i) {
    const char c = s[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    out = out * 16 + static_cast<uintptr_t>(digit);
  }
  return i < n && i > from;
}

// glibc's per-thread cache: seven blocks of each of 64 sizes, 16 bytes apart
// from the smallest block up to 1032 bytes asked for.
constexpr size_t kCachedPerSize = 7;
constexpr size_t kCachedSizes = 64;
using CachedBlocks = std::array<void*, kCachedPerSize * kCachedSizes>;

void* freeBlocks(void* arg) {
  for (void* block : *static_cast<CachedBlocks*>(arg)) std::free(block);
  return nullptr;
}

}  // namespace

void ReturnCachedBlocks() {
  // Asking for seven blocks of every size empties the caller's cache (and
  // takes a few more from the heap where it held fewer).
  CachedBlocks blocks{};
  size_t n = 0;
  for (size_t size = 0; size < kCachedSizes; ++size) {
    for (size_t k = 0; k < kCachedPerSize; ++k) blocks[n++] = std::malloc(24 + 16 * size);
  }
  // The thread gets a stack of its own making: glibc would keep one it made
  // for the next thread, written pages and all.
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  bool freed = false;
  if (stack != MAP_FAILED) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      pthread_t thread;
      if (pthread_attr_setstack(&attr, stack, kStack) == 0 &&
          pthread_create(&thread, &attr, freeBlocks, &blocks) == 0) {
        pthread_join(thread, nullptr);
        freed = true;
      }
      pthread_attr_destroy(&attr);
    }
    ::munmap(stack, kStack);
  }
  // Without a thread they go back where they came from.
  if (!freed) freeBlocks(&blocks);
}

namespace {

// The mapping described by the line in [from, to) when it holds `address`.
// A line cut short (one longer than the reader's buffer) is a file's.
std::optional<Mapping> mappingInLine(const char* buf, size_t from, size_t to, bool whole, uintptr_t address) {
  size_t i = from;
  Mapping m;
  if (!parseHex(buf, to, i, '-', m.start) || !parseHex(buf, to, ++i, ' ', m.end)) return std::nullopt;
  if (address < m.start || address >= m.end) return std::nullopt;
  constexpr std::string_view kStack = "[stack]";
  m.mainStack = whole && std::string_view(buf + from, to - from).ends_with(kStack);
  return m;
}

}  // namespace

std::optional<Mapping> MappingOf(uintptr_t address) {
  // Read in small pieces with no allocation: the caller may be about to hand
  // freed memory back and should not make more.
  Fd fd(openRetry("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[512];
  size_t have = 0;
  bool lineStart = true;  // buf[0] starts a line
  for (;;) {
    ssize_t got = ::read(fd.get(), buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    have += static_cast<size_t>(got);
    size_t pos = 0;
    for (;;) {
      size_t eol = pos;
      while (eol < have && buf[eol] != '\n') ++eol;
      if (eol == have) break;  // the rest of this line is still to come
      if (lineStart) {
        if (auto m = mappingInLine(buf, pos, eol, true, address)) return m;
      }
      lineStart = true;
      pos = eol + 1;
    }
    if (pos == 0) {
      // A line longer than the buffer (a long file name): its start is
      // here, or was in an earlier piece; the rest is dropped as it comes.
      if (lineStart) {
        if (auto m = mappingInLine(buf, 0, have, false, address)) return m;
      }
      lineStart = false;
      have = 0;
      continue;
    }
    for (size_t k = pos; k < have; ++k) buf[k - pos] = buf[k];
    have -= pos;
  }
}

size_t ReleaseUnusedStack() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  const auto pageSize = static_cast<uintptr_t>(page);
  // An address inside this frame; everything a page below its page is free.
  volatile char marker = 0;
  const auto here = reinterpret_cast<uintptr_t>(&marker);
  const auto mapping = MappingOf(here);
  if (!mapping || !mapping->mainStack) return 0;
  const uintptr_t keepFrom = (here & ~(pageSize - 1)) - pageSize;
  if (keepFrom <= mapping->start) return 0;
  const size_t length = keepFrom - mapping->start;
  if (::madvise(reinterpret_cast<void*>(mapping->start), length, MADV_DONTNEED) != 0) return 0;
  return length;
}

}  // namespace quorvalin::base
