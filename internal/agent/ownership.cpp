// File ownership: turning the configured owner and group texts into numeric ids.
//
// Names are looked up through the C library's user and group database, so
// owners from a directory service (LDAP, sssd) resolve exactly as they do for
// every other tool on the host.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/agent/ownership.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

namespace {

// Upper bound for the lookup buffer; a database line longer than this is
// reported as the lookup's ERANGE failure.
constexpr size_t kMaxLookupBuffer = size_t{1} << 20;

size_t initialBufferSize(int sysconfName) {
  long n = ::sysconf(sysconfName);
  return n > 0 ? static_cast<size_t>(n) : 1024;
}

// Runs one reentrant lookup, doubling its buffer while it answers ERANGE.
// `call(buf, size)` returns the lookup's error number and reads whatever it
// needs from the buffer before returning.
template <typename Call>
int lookupWithGrowingBuffer(int sysconfName, Call call) {
  std::vector<char> buf(initialBufferSize(sysconfName));
  for (;;) {
    int rc = call(buf.data(), buf.size());
    if (rc != ERANGE || buf.size() >= kMaxLookupBuffer) return rc;
    buf.resize(buf.size() * 2);
  }
}

// Whether a lookup's return code means "no such entry" rather than a failure.
// glibc answers 0 with no result; ENOENT is what some NSS modules give for the
// same thing.
bool notFound(int rc) { return rc == 0 || rc == ENOENT; }

// The C library takes names as C strings; a name with a NUL byte in it would be
// looked up cut short, as some other user, so it names no user at all.
bool hasNUL(const std::string& name) { return name.find('\0') != std::string::npos; }

// Runs one getpw*_r lookup, `getpw(pw, buf, size, result)`, with a growing
// buffer. Returns the entry's ids when one was found; otherwise rc holds the
// lookup's error number.
template <typename GetPw>
std::optional<UserEntry> lookupPasswd(GetPw getpw, int& rc) {
  std::optional<UserEntry> out;
  rc = lookupWithGrowingBuffer(_SC_GETPW_R_SIZE_MAX, [&](char* buf, size_t size) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    int r = getpw(&pw, buf, size, &result);
    if (r == 0 && result != nullptr) out = UserEntry{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)};
    return r;
  });
  return out;
}

base::Result<UserEntry> platformLookupUser(const std::string& name) {
  if (hasNUL(name)) return base::fail("user: unknown user " + name);
  int rc = 0;
  auto found = lookupPasswd(
      [&](passwd* pw, char* buf, size_t size, passwd** result) {
        return ::getpwnam_r(name.c_str(), pw, buf, size, result);
      },
      rc);
  if (found) return *found;
  if (notFound(rc)) return base::fail("user: unknown user " + name);
  return base::fail(base::sysError("user: lookup username " + name, rc));
}

base::Result<std::string> platformLookupGroup(const std::string& name) {
  if (hasNUL(name)) return base::fail("group: unknown group " + name);
  std::string gid;
  bool found = false;
  int rc = lookupWithGrowingBuffer(_SC_GETGR_R_SIZE_MAX, [&](char* buf, size_t size) {
    struct group gr {};
    struct group* result = nullptr;
    int r = ::getgrnam_r(name.c_str(), &gr, buf, size, &result);
    if (r == 0 && result != nullptr) {
      found = true;
      gid = std::to_string(gr.gr_gid);
    }
    return r;
  });
  if (found) return gid;
  if (notFound(rc)) return base::fail("group: unknown group " + name);
  return base::fail(base::sysError("group: lookup groupname " + name, rc));
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

base::Result<UserEntry> cachedCurrentUser() {
  // Asked once per process; the answer, failure included, is kept.
  static const base::Result<UserEntry> answer = lookupCurrentUserUncached();
  return answer;
}

// A decimal text as a number: an optional sign and digits only, in range.
base::Result<int64_t> parseDecimal(const std::string& text) { return base::ParseInt64(text); }

// The largest id a file can be given: chown reads (uid_t)-1, 4294967295, as
// "leave it as it is", so a file could never get that id and every poll would
// see it drifted; -1 and anything beyond 32 bits land on it or wrap.
constexpr int64_t kMaxFileID = 4294967294;

// `id` when a file can be given it, else the error for the configured `what`
// ("owner" or "group") `text`.
base::Result<int64_t> fileID(const char* what, const std::string& text, int64_t id) {
  if (id >= 0 && id <= kMaxFileID) return id;
  return base::fail(fmt::format("invalid {} {}: id {} cannot own a file (ids run from 0 to {}; 4294967295 means "
                                "\"no change\" to chown)",
                                what, base::quote(text), id, kMaxFileID));
}

}  // namespace

std::function<base::Result<UserEntry>()> currentUser = cachedCurrentUser;
std::function<base::Result<UserEntry>(const std::string&)> lookupUser = platformLookupUser;
std::function<base::Result<std::string>(const std::string&)> lookupGroup = platformLookupGroup;

base::Result<UserEntry> lookupCurrentUserUncached() {
  uid_t uid = ::getuid();
  int rc = 0;
  auto found = lookupPasswd(
      [&](passwd* pw, char* buf, size_t size, passwd** result) { return ::getpwuid_r(uid, pw, buf, size, result); },
      rc);
  if (found) return *found;
  if (!notFound(rc)) return base::fail(base::sysError(fmt::format("user: lookup userid {}", uid), rc));
  // A user the database does not know (a container started with a bare uid)
  // still has its real ids, provided the environment describes a user.
  if (envSet("USER") && envSet("HOME")) {
    return UserEntry{std::to_string(uid), std::to_string(::getgid())};
  }
  return base::fail(fmt::format("user: unknown userid {}", uid));
}

base::Result<UIDGID> currentUIDGID() {
  auto u = currentUser();
  if (!u) return base::fail(base::wrap("current user", u.error()));
  auto uid = parseDecimal(u->uid);
  if (!uid) return base::fail(base::wrap("parse current uid " + base::quote(u->uid), uid.error()));
  auto gid = parseDecimal(u->gid);
  if (!gid) return base::fail(base::wrap("parse current gid " + base::quote(u->gid), gid.error()));
  return UIDGID{*uid, *gid};
}

base::Result<int64_t> resolveUserID(const std::string& owner) {
  if (owner.empty()) return base::fail("owner is empty");
  if (auto n = base::ParseInt64(owner)) return fileID("owner", owner, *n);
  auto u = lookupUser(owner);
  if (!u) return base::fail(base::wrap("lookup user " + base::quote(owner), u.error()));
  auto uid = parseDecimal(u->uid);
  if (!uid) return base::fail(base::wrap("parse uid for user " + base::quote(owner), uid.error()));
  return fileID("owner", owner, *uid);
}

base::Result<int64_t> resolveGroupID(const std::string& group) {
  if (group.empty()) return base::fail("group is empty");
  if (auto n = base::ParseInt64(group)) return fileID("group", group, *n);
  auto g = lookupGroup(group);
  if (!g) return base::fail(base::wrap("lookup group " + base::quote(group), g.error()));
  auto gid = parseDecimal(*g);
  if (!gid) return base::fail(base::wrap("parse gid for group " + base::quote(group), gid.error()));
  return fileID("group", group, *gid);
}

base::Result<fsatomic::Ownership> resolveOwnership(const std::string& owner, const std::string& group) {
  if (owner.empty()) {
    auto cur = currentUIDGID();
    if (!cur) return base::fail(cur.error());
    if (group.empty()) return fsatomic::Ownership{cur->uid, cur->gid};
    auto gid = resolveGroupID(group);
    if (!gid) return base::fail(gid.error());
    return fsatomic::Ownership{cur->uid, *gid};
  }

  auto uid = resolveUserID(owner);
  if (!uid) return base::fail(uid.error());
  if (!group.empty()) {
    auto gid = resolveGroupID(group);
    if (!gid) return base::fail(gid.error());
    return fsatomic::Ownership{*uid, *gid};
  }

  // No group: the owner's primary group when the owner text names a user (even
  // a numeric text may be a user name), else the current user's group. A failed
  // lookup here only selects that fallback.
  if (auto u = lookupUser(owner); u && !u->gid.empty()) {
    if (auto gid = base::ParseInt64(u->gid)) {
      auto checked = fileID("group", u->gid, *gid);
      if (!checked) return base::fail(checked.error());
      return fsatomic::Ownership{*uid, *checked};
    }
  }
  auto cur = currentUIDGID();
  if (!cur) return base::fail(cur.error());
  return fsatomic::Ownership{*uid, cur->gid};
}

}  // namespace quorvalin::agent
