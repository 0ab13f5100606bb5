// Reading what is at a target path without trusting what it is.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/fsatomic/write.h"

namespace quorvalin::fsatomic {

namespace {

constexpr size_t kChunk = 64 * 1024;

ssize_t readRetry(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

base::Result<RegularFile> OpenRegular(const std::string& path) {
  RegularFile out;
  // The path is stat'ed before it is opened: opening alone can block (a pipe
  // without a writer when O_NONBLOCK is missing) or act (some devices do on
  // open), so nothing but a regular file is opened at all.
  if (::stat(path.c_str(), &out.st) != 0) return base::fail(base::sysError("stat " + path, errno));
  if (!S_ISREG(out.st.st_mode)) return out;
  base::Fd fd(base::openRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(base::sysError("open " + path, errno));
  // The path may have been replaced between the stat and the open.
  if (::fstat(fd.get(), &out.st) != 0) return base::fail(base::sysError("stat " + path, errno));
  if (S_ISREG(out.st.st_mode)) out.fd = std::move(fd);
  return out;
}

base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  auto f = OpenRegular(path);
  if (!f) return base::fail(f.error());
  if (!f->regular()) return base::fail(base::wrap("read " + path, base::Error("not a regular file")));
  return base::readWholeFd(f->fd.get(), path, limit);
}

base::Result<bool> osSameContent(const std::string& path, std::string_view data) {
  auto f = OpenRegular(path);
  if (!f) return base::fail(f.error());
  if (!f->regular() || f->st.st_size != static_cast<off_t>(data.size())) return false;
  // The size is only what the stat said: the file may have grown since, so
  // the bytes are compared chunk by chunk and one byte past the end is asked
  // for, which must not come.
  auto buf = std::make_unique<char[]>(kChunk);
  size_t at = 0;
  for (;;) {
    const size_t want = std::min(kChunk, data.size() - at + 1);
    const ssize_t n = readRetry(f->fd.get(), buf.get(), want);
    if (n < 0) return base::fail(base::sysError("read " + path, errno));
    if (n == 0) return at == data.size();
    const size_t got = static_cast<size_t>(n);
    if (got > data.size() - at || std::memcmp(buf.get(), data.data() + at, got) != 0) return false;
    at += got;
  }
}

}  // namespace quorvalin::fsatomic
