// How every record of the state folder is read: the state file, the record of
// written files, the owed actions and the probe record all load the same way,
// so they fail with texts of one form and treat a missing file alike.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/state/state.h"

namespace quorvalin::state {

// Reads the record called `what` at `path` through this package's readFile and
// decodes its bytes with `decode` (std::string_view -> base::Result<T>). A
// missing file gives T{} and is not created; other read failures read "read
// WHAT PATH: cause", bytes `decode` refuses "decode WHAT PATH: cause".
template <typename T, typename Decode>
[[nodiscard]] base::Result<T> loadRecord(const std::string& path, std::string_view what, Decode&& decode) {
  auto content = readFile(path);
  if (!content) {
    if (base::is(content.error(), base::Code::kNotExist)) return T{};
    return base::fail(base::wrap("read " + std::string(what) + " " + path, content.error()));
  }
  base::Result<T> decoded = std::forward<Decode>(decode)(std::string_view(*content));
  if (!decoded) return base::fail(base::wrap("decode " + std::string(what) + " " + path, decoded.error()));
  return decoded;
}

}  // namespace quorvalin::state
