// Descriptor input and output shared by the modules that talk to files and
// standard streams directly.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quorvalin::base {

// Writes all of data to fd, repeating the write after EINTR and after a write
// that took only part of the data. Safe across threads as far as the descriptor
// is; lines from different threads may interleave unless the caller holds a lock.
//
// A failed write gives "write: <errno text>" (a sysError, so the errno stays
// inspectable) and a write that takes nothing "short write". With a name, the
// texts read "write NAME: <errno text>" and "write NAME: short write".
[[nodiscard]] Status writeAll(int fd, std::string_view data, std::string_view name = {});

}  // namespace quorvalin::base
