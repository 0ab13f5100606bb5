#include "internal/state/repack.h"

#include <malloc.h>
#include <sys/mman.h>

#include <memory_resource>
#include <new>
#include <string>
#include <utility>

#include "internal/base/memory.h"

namespace quorvalin::state {

namespace {

// Every block a mapping of its own, returned to the system when freed. The
// copies kept during a repack must not take the free space the records are
// built in again.
class MappedResource final : public std::pmr::memory_resource {
  void* do_allocate(size_t bytes, size_t alignment) override {
    // A mapping is page-aligned, which covers any alignment asked here.
    (void)alignment;
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    return at;
  }
  void do_deallocate(void* at, size_t bytes, size_t) override { ::munmap(at, bytes); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

using Text = std::pmr::string;

std::string plain(const Text& t) { return std::string(t.data(), t.size()); }

}  // namespace

void Repack(State& st, Written& written) {
  MappedResource mapped;
  std::pmr::monotonic_buffer_resource scratch(&mapped);
  std::pmr::vector<std::pair<Text, Text>> serials(&scratch);
  std::pmr::vector<std::pair<Text, Text>> settings(&scratch);
  std::pmr::vector<std::pair<Text, Text>> digests(&scratch);  // path, digest
  std::pmr::vector<WrittenFile> files(&scratch);              // the rest of each file's record
  serials.reserve(st.SerialByName.size());
  for (const auto& [key, serial] : st.SerialByName) serials.emplace_back(key, serial);
  settings.reserve(written.Settings.size());
  for (const auto& [path, text] : written.Settings) settings.emplace_back(path, text);
  digests.reserve(written.Files.size());
  files.reserve(written.Files.size());
  for (auto& [path, file] : written.Files) {
    digests.emplace_back(path, file.Digest);
    files.push_back(std::move(file));
    // Frees the digest's buffer now; assigning an empty text would keep it.
    std::string().swap(files.back().Digest);
  }
  st.SerialByName.clear();
  written.Settings.clear();
  written.Files.clear();
  // Merges the freed nodes, and the blocks the thread still held for reuse,
  // with the free space around them; the pages that are free as a whole go
  // back to the system.
  base::ReturnCachedBlocks();
  ::malloc_trim(0);

  for (const auto& [key, serial] : serials) {
    st.SerialByName.emplace_hint(st.SerialByName.end(), plain(key), plain(serial));
  }
  for (const auto& [path, text] : settings) {
    written.Settings.emplace_hint(written.Settings.end(), plain(path), plain(text));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto at = written.Files.emplace_hint(written.Files.end(), plain(digests[i].first), std::move(files[i]));
    at->second.Digest = plain(digests[i].second);
  }
}

}  // namespace quorvalin::state
