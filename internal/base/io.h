// Descriptor input and output shared by the modules that talk to files and
// standard streams directly.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvalin::base {

// Owns a descriptor and closes it when the scope ends. Movable, not copyable.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  // Closes the descriptor now, if one is held, ignoring a failure.
  void reset();
  // Closes the descriptor and returns close's errno: 0 on success, EBADF when
  // none is held. Only one close is ever attempted: after EINTR on Linux the
  // descriptor is gone.
  int close();

 private:
  int fd_;
};

// open(2), repeated while it is interrupted by a signal. Returns the descriptor,
// or -1 with errno set.
int openRetry(const char* path, int flags, unsigned mode = 0);

// Writes all of data to fd, repeating the write after EINTR and after a write
// that took only part of the data. Safe across threads as far as the descriptor
// is; lines from different threads may interleave unless the caller holds a lock.
//
// A failed write gives "write: <errno text>" (a sysError, so isErrno still
// finds the errno) and a write that takes nothing "short write". With a name,
// the texts read "write NAME: <errno text>" and "write NAME: short write".
[[nodiscard]] Status writeAll(int fd, std::string_view data, std::string_view name = {});

// The whole content of the file at path. Errors: "open PATH: <errno text>",
// "read PATH: <errno text>", and, when the file holds more than limit bytes,
// "read PATH: file is larger than the limit of N MiB" (or "of N bytes" for a
// limit that is not a whole number of MiB). Reading stops at the limit, so an
// endless source (a device, a pipe that never closes) cannot exhaust memory.
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path,
                                                size_t limit = std::numeric_limits<size_t>::max());

// The rest of the open descriptor fd, read as readWholeFile reads; path only
// names the file in the errors ("read PATH: ...").
[[nodiscard]] Result<std::string> readWholeFd(int fd, const std::string& path,
                                              size_t limit = std::numeric_limits<size_t>::max());

}  // namespace quorvalin::base
