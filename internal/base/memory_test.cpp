#include "internal/base/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::base {
namespace {

// The mapping holding `address` by the plain reading of /proc/self/maps.
std::optional<Mapping> mappingByLines(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0;
    unsigned long hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && lo <= address && address < hi) {
      return Mapping{lo, hi, line.ends_with("[stack]")};
    }
  }
  return std::nullopt;
}

// A file mapped into memory, unmapped at the end.
struct MappedFile {
  void* at = MAP_FAILED;
  size_t size = 0;
  ~MappedFile() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
};

TEST(MemoryTest, MappingOfAgreesWithTheLinesOfTheMapsFile) {
  // A file whose path is longer than the reader's buffer puts a line in the
  // maps file that reaches over one read; the mappings after it must still
  // be found.
  tempdir::TempDir dir;
  std::filesystem::path path = dir.path();
  for (int i = 0; i < 4; ++i) path /= std::string(200, static_cast<char>('a' + i));
  std::filesystem::create_directories(path);
  path /= "mapped";
  std::ofstream(path) << std::string(8192, 'x');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  MappedFile file;
  file.size = 8192;
  file.at = ::mmap(nullptr, file.size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(file.at, MAP_FAILED);
  // A page of its own after the file's mapping, in case the kernel placed it
  // there, and one anywhere.
  MappedFile anon;
  anon.size = 4096;
  anon.at = ::mmap(nullptr, anon.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anon.at, MAP_FAILED);

  int local = 0;
  auto heap = std::make_unique<std::vector<char>>(100);
  const std::vector<std::pair<const char*, uintptr_t>> cases = {
      {"stack", reinterpret_cast<uintptr_t>(&local)},
      {"heap", reinterpret_cast<uintptr_t>(heap->data())},
      {"file with a long path", reinterpret_cast<uintptr_t>(file.at) + 5000},
      {"anonymous page", reinterpret_cast<uintptr_t>(anon.at)},
      {"code", reinterpret_cast<uintptr_t>(&mappingByLines)},
  };
  for (const auto& [name, address] : cases) {
    SCOPED_TRACE(name);
    const std::optional<Mapping> want = mappingByLines(address);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(MappingOf(address), want);
  }
  EXPECT_EQ(mappingByLines(reinterpret_cast<uintptr_t>(file.at)),
            (Mapping{reinterpret_cast<uintptr_t>(file.at), reinterpret_cast<uintptr_t>(file.at) + file.size, false}));
  EXPECT_TRUE(MappingOf(reinterpret_cast<uintptr_t>(&local))->mainStack);
  EXPECT_FALSE(MappingOf(reinterpret_cast<uintptr_t>(heap->data()))->mainStack);
}

TEST(MemoryTest, MappingOfAnUnmappedAddressIsEmpty) {
  EXPECT_EQ(MappingOf(0), std::nullopt);
  EXPECT_EQ(MappingOf(UINTPTR_MAX - 4096), std::nullopt);
}

constexpr size_t kDeep = 256 * 1024;

// Writes kDeep bytes of stack and returns the lowest address written.
[[gnu::noinline]] uintptr_t writeDeepStack() {
  volatile char buf[kDeep];
  for (size_t i = 0; i < kDeep; i += 512) buf[i] = 1;
  return reinterpret_cast<uintptr_t>(&buf[0]);
}

// How many of the pages in [from, from + length) are in memory.
size_t residentPages(uintptr_t from, size_t length) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = from & ~(page - 1);
  std::vector<unsigned char> flags((from + length - start + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(start), from + length - start, flags.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char f : flags) n += f & 1;
  return n;
}

// On another thread: nothing is handed back, also with written pages below.
TEST(MemoryTest, ReleaseUnusedStackLeavesOtherThreadsAlone) {
  size_t released = 1;
  size_t residentAfter = 0;
  std::thread([&] {
    const uintptr_t deep = writeDeepStack();
    released = ReleaseUnusedStack();
    residentAfter = residentPages(deep, kDeep / 2);
  }).join();
  EXPECT_EQ(released, 0u);
  EXPECT_GT(residentAfter, 0u);
}

TEST(MemoryTest, ReleaseUnusedStackHandsBackThePagesBelowTheCaller) {
  const uintptr_t deep = writeDeepStack();
  // The upper part of the written area may hold this test's own later frames.
  const size_t span = kDeep / 2;
  ASSERT_GT(residentPages(deep, span), 0u);
  const size_t released = ReleaseUnusedStack();
  EXPECT_GE(released, span);
  EXPECT_EQ(residentPages(deep, span), 0u);
  // The stack grows back into them.
  EXPECT_GT(writeDeepStack(), 0u);
  EXPECT_GT(residentPages(deep, span), 0u);
}

}  // namespace
}  // namespace quorvalin::base
