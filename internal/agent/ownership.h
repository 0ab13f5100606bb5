// File ownership: the numeric owner and group a written file receives, from
// the configured texts through the user and group databases.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::agent {

// A user as the user database gives it: ids as decimal text.
struct UserEntry {
  std::string uid;
  std::string gid;
};

// The user the process runs as. The default asks the C library's user database
// once per process and returns that answer, failure included, ever after.
extern std::function<base::Result<UserEntry>()> currentUser;
// The user with exactly this name. Fails with "user: unknown user NAME" when
// there is none, and with the lookup's own failure otherwise.
extern std::function<base::Result<UserEntry>(const std::string& name)> lookupUser;
// The group id (decimal text) of the group with exactly this name. Fails with
// "group: unknown group NAME" when there is none.
extern std::function<base::Result<std::string>(const std::string& name)> lookupGroup;

// The current-user lookup without the per-process memo: the user database line
// of the real user id or, when it has none, the real ids provided USER and HOME
// are both set and non-empty.
[[nodiscard]] base::Result<UserEntry> lookupCurrentUserUncached();

struct UIDGID {
  int64_t uid = 0;
  int64_t gid = 0;
};

// The numeric owner and group for the configured owner and group texts (each a
// name, a decimal number or empty).
[[nodiscard]] base::Result<fsatomic::Ownership> resolveOwnership(const std::string& owner, const std::string& group);
[[nodiscard]] base::Result<UIDGID> currentUIDGID();
[[nodiscard]] base::Result<int64_t> resolveUserID(const std::string& owner);
[[nodiscard]] base::Result<int64_t> resolveGroupID(const std::string& group);

}  // namespace quorvalin::agent
