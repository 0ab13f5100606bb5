// Removal of the temporary files that a process killed in the middle of a write
// leaves behind. They may hold private keys, so they must not pile up.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/base/io.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::fsatomic {

namespace {

bool isOurs(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

SweepResult RemoveLeftoverTemps(const std::string& dir, std::string_view prefix) {
  SweepResult out;
  int fd = base::openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return out;
  }
  const std::string base = dir.ends_with('/') ? dir : dir + "/";
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (!isOurs(name, prefix)) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Should the name be swapped for a link meanwhile, unlinkat removes the
    // link itself, never what it points to.
    if (::unlinkat(fd, e->d_name, 0) != 0) {
      if (errno != ENOENT) out.errors.push_back(base::sysError("remove " + base + e->d_name, errno));
      continue;
    }
    out.removed.push_back(base + e->d_name);
  }
  std::sort(out.removed.begin(), out.removed.end());
  return out;
}

}  // namespace quorvalin::fsatomic
