/*
 * Wraps the raw descriptor calls so that interrupted and partial transfers are retried and
 * failures come back as errors naming the operation. readWholeFile opens the file and hands the
 * descriptor to readWholeFd, with Fd closing it on every return path.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quorvalin::base {

namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string limitText(size_t limit) {
  // 1048576 gives "1 MiB" and 9 gives "9 bytes".
  if (limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() {
  // The member is cleared before the system call, so the destructor cannot close the same number
  // again even when this close fails.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return EBADF;
  return ::close(fd) == 0 ? 0 : errno;
}

int openRetry(const char* path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path, flags, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

Status writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because building the message may change errno.
      const int err = errno;
      return fail(sysError(name.empty() ? std::string("write") : "write " + std::string(name), err));
    }
    // Retrying a write that takes nothing could loop forever, so it ends as an error.
    if (n == 0) {
      Error shortWrite("short write");
      if (name.empty()) return fail(shortWrite);
      return fail(wrap("write " + std::string(name), shortWrite));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path, size_t limit) {
  Fd fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open " + path, errno));
  return readWholeFd(fd.get(), path, limit);
}

Result<std::string> readWholeFd(int fd, const std::string& path, size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One allocation for a regular file; the size is only a hint, the file may
    // still grow or shrink while it is read.
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    if (n == 0) break;
    // out never exceeds limit, so the subtraction cannot wrap, whereas adding n to the size could.
    // With limit 10 and 8 bytes held, a read of 3 fails because 3 > 2.
    if (static_cast<size_t>(n) > limit - out.size()) {
      return fail(wrap("read " + path, Error("file is larger than the limit of " + limitText(limit))));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace quorvalin::base
