#include "internal/base/io.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvalin::base {

Status writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail(sysError(name.empty() ? std::string("write") : "write " + std::string(name), err));
    }
    if (n == 0) {
      Error shortWrite("short write");
      if (name.empty()) return fail(shortWrite);
      return fail(wrap("write " + std::string(name), shortWrite));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quorvalin::base
