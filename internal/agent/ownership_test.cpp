#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/ownership.h"
#include "internal/base/replace.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::agent {
namespace {

// A small user database for the replaced lookups. The user "1000" exists so the
// rule "a numeric owner may still be a user name" can be seen.
struct FakeDB {
  UserEntry current{"500", "501"};
  std::map<std::string, UserEntry> users{
      {"alice", {"1001", "2001"}}, {"1000", {"4242", "4343"}}, {"badid", {"x1", "7"}},
      {"nogid", {"1002", ""}},     {"badgid", {"1003", "g"}}, {"maxid", {"4294967295", "1"}},
  };
  std::map<std::string, std::string> groups{{"staff", "50"}, {"badgroup", "5x"}};
  std::vector<std::string> calls;
};

class OwnershipTest : public ::testing::Test {
 protected:
  FakeDB db;
  base::Replace<decltype(currentUser)> cur{currentUser, [this]() -> base::Result<UserEntry> {
                                             db.calls.push_back("current");
                                             return db.current;
                                           }};
  base::Replace<decltype(lookupUser)> usr{lookupUser, [this](const std::string& n) -> base::Result<UserEntry> {
                                            db.calls.push_back("user " + n);
                                            auto it = db.users.find(n);
                                            if (it == db.users.end()) return base::fail("user: unknown user " + n);
                                            return it->second;
                                          }};
  base::Replace<decltype(lookupGroup)> grp{lookupGroup, [this](const std::string& n) -> base::Result<std::string> {
                                             db.calls.push_back("group " + n);
                                             auto it = db.groups.find(n);
                                             if (it == db.groups.end()) return base::fail("group: unknown group " + n);
                                             return it->second;
                                           }};
};

TEST_F(OwnershipTest, ResolvesOwnerAndGroup) {
  struct Case {
    std::string owner, group;
    int64_t uid, gid;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"", "", 500, 501, {"current"}},
      {"0", "0", 0, 0, {}},
      {"+4294967294", "+7", 4294967294, 7, {}},
      // A number that is no user name: the current user's group.
      {"77", "", 77, 501, {"user 77", "current"}},
      // A number that is also a user name: that user's primary group.
      {"1000", "", 1000, 4343, {"user 1000"}},
      {"alice", "", 1001, 2001, {"user alice", "user alice"}},
      {"alice", "staff", 1001, 50, {"user alice", "group staff"}},
      {"", "staff", 500, 50, {"current", "group staff"}},
      {"", "12", 500, 12, {"current"}},
      // The owner's group id is empty or not a number: the current user's group.
      {"nogid", "", 1002, 501, {"user nogid", "user nogid", "current"}},
      {"badgid", "", 1003, 501, {"user badgid", "user badgid", "current"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("owner=" + c.owner + " group=" + c.group);
    db.calls.clear();
    auto own = resolveOwnership(c.owner, c.group);
    ASSERT_TRUE(own.has_value()) << own.error().text();
    EXPECT_EQ(own->UID, c.uid);
    EXPECT_EQ(own->GID, c.gid);
    EXPECT_EQ(db.calls, c.calls);
  }
}

TEST_F(OwnershipTest, Failures) {
  struct Case {
    std::string owner, group;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"bob", "", R"(lookup user "bob": user: unknown user bob)"},
      {"bob", "staff", R"(lookup user "bob": user: unknown user bob)"},
      {"badid", "", R"(parse uid for user "badid": parsing "x1": invalid syntax)"},
      {"alice", "wheel", R"(lookup group "wheel": group: unknown group wheel)"},
      {"", "badgroup", R"(parse gid for group "badgroup": parsing "5x": invalid syntax)"},
      // Out-of-range numbers are not ids; they are looked up as names.
      {"99999999999999999999", "", R"(lookup user "99999999999999999999": user: unknown user 99999999999999999999)"},
      {" 1", "", R"(lookup user " 1": user: unknown user  1)"},
      // chown reads 4294967295, (uid_t)-1, as "leave it": no file could ever
      // be given it, and -1 or a number past 32 bits lands on it or wraps.
      {"4294967295", "", R"(invalid owner "4294967295": id 4294967295 cannot own a file (ids run from 0 to 4294967294; 4294967295 means "no change" to chown))"},
      {"-1", "7", R"(invalid owner "-1": id -1 cannot own a file (ids run from 0 to 4294967294; 4294967295 means "no change" to chown))"},
      {"0", "4294967295", R"(invalid group "4294967295": id 4294967295 cannot own a file (ids run from 0 to 4294967294; 4294967295 means "no change" to chown))"},
      {"", "4294967296", R"(invalid group "4294967296": id 4294967296 cannot own a file (ids run from 0 to 4294967294; 4294967295 means "no change" to chown))"},
      {"maxid", "", R"(invalid owner "maxid": id 4294967295 cannot own a file (ids run from 0 to 4294967294; 4294967295 means "no change" to chown))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("owner=" + c.owner + " group=" + c.group);
    auto own = resolveOwnership(c.owner, c.group);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().text(), c.err);
  }
}

TEST_F(OwnershipTest, CurrentUserFailures) {
  struct Case {
    UserEntry current;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"abc", "1"}, R"(parse current uid "abc": parsing "abc": invalid syntax)"},
      {{"1", "99999999999999999999"},
       R"(parse current gid "99999999999999999999": parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    db.current = c.current;
    for (const auto& [owner, group] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {"", "staff"}, {"77", ""}}) {
      SCOPED_TRACE(c.err + " owner=" + owner + " group=" + group);
      auto own = resolveOwnership(owner, group);
      ASSERT_FALSE(own.has_value());
      EXPECT_EQ(own.error().text(), c.err);
    }
  }

  base::Replace failing(currentUser, []() -> base::Result<UserEntry> { return base::fail("user: unknown userid 9"); });
  auto own = resolveOwnership("", "staff");
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().text(), "current user: user: unknown userid 9");
  // Owner and group given: the current user is never asked.
  own = resolveOwnership("alice", "staff");
  ASSERT_TRUE(own.has_value());
}

TEST_F(OwnershipTest, EmptyTextsToTheResolvers) {
  auto u = resolveUserID("");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().text(), "owner is empty");
  auto g = resolveGroupID("");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().text(), "group is empty");
}

TEST(OwnershipRealTest, LooksUpTheHostDatabase) {
  for (const auto& [name, uid, gid] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"root", "0", "0"}, {"daemon", "1", "1"}, {"nobody", "65534", "65534"}}) {
    auto u = lookupUser(name);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->uid, uid) << name;
    EXPECT_EQ(u->gid, gid) << name;
  }
  for (const auto& [name, gid] :
       std::vector<std::pair<std::string, std::string>>{{"root", "0"}, {"daemon", "1"}, {"nogroup", "65534"}}) {
    auto g = lookupGroup(name);
    ASSERT_TRUE(g.has_value()) << g.error().text();
    EXPECT_EQ(*g, gid) << name;
  }

  auto missingUser = lookupUser("no-such-user-qvl");
  ASSERT_FALSE(missingUser.has_value());
  EXPECT_EQ(missingUser.error().text(), "user: unknown user no-such-user-qvl");
  auto missingGroup = lookupGroup("no-such-group-qvl");
  ASSERT_FALSE(missingGroup.has_value());
  EXPECT_EQ(missingGroup.error().text(), "group: unknown group no-such-group-qvl");

  // A name cut short at a NUL byte must not resolve as the user before it.
  auto cut = lookupUser(std::string("root\0x", 6));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), std::string("user: unknown user root\0x", 25));
  EXPECT_FALSE(lookupGroup(std::string("root\0x", 6)).has_value());

  auto own = resolveOwnership("daemon", "nogroup");
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_EQ(own->UID, 1);
  EXPECT_EQ(own->GID, 65534);
  own = resolveOwnership("nobody", "");
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_EQ(own->UID, 65534);
  EXPECT_EQ(own->GID, 65534);
  own = resolveOwnership("", "");
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_EQ(own->UID, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(own->GID, static_cast<int64_t>(::getgid()));
}

// Runs `body` in a forked child and returns the text it hands back.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Runs the uncached current-user lookup in a child that switched to a user id
// the database does not know, with USER and HOME as given ("-" unsets), and
// returns what it answered.
std::string currentUserAs(uid_t id, const char* user, const char* home) {
  return inChild([&]() -> std::string {
    if (::setgid(id) != 0 || ::setuid(id) != 0) return "setuid failed";
    if (std::string(user) == "-") ::unsetenv("USER"); else ::setenv("USER", user, 1);
    if (std::string(home) == "-") ::unsetenv("HOME"); else ::setenv("HOME", home, 1);
    auto u = lookupCurrentUserUncached();
    return u ? u->uid + " " + u->gid : u.error().text();
  });
}

TEST(OwnershipRealTest, CurrentUserOutsideTheDatabase) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch user ids";
  const uid_t id = 54321;
  EXPECT_EQ(currentUserAs(id, "ghost", "/tmp"), "54321 54321");
  EXPECT_EQ(currentUserAs(id, "ghost", ""), "user: unknown userid 54321");
  EXPECT_EQ(currentUserAs(id, "-", "/tmp"), "user: unknown userid 54321");
}

TEST(OwnershipRealTest, CurrentUserIsAskedOncePerProcess) {
  auto first = currentUser();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->uid, std::to_string(::getuid()));
  EXPECT_EQ(first->gid, std::to_string(::getgid()));
  // The memo keeps the first answer even when the database would now say
  // otherwise; a child that changed its ids still sees the parent's answer.
  const std::string out = inChild([]() -> std::string {
    if (::getuid() == 0 && (::setgid(54321) != 0 || ::setuid(54321) != 0)) return "setuid failed";
    auto u = currentUser();
    return u ? u->uid + " " + u->gid : u.error().text();
  });
  EXPECT_EQ(out, first->uid + " " + first->gid);
}

// The C library answers ERANGE when a database line does not fit the buffer it
// was given (1024 bytes at first on glibc). A user and a group with lines many
// times that size are served from files bind-mounted over /etc/passwd and
// /etc/group in a child's own mount namespace; both must still resolve.
TEST(OwnershipRealTest, EntriesLargerThanTheFirstBufferResolve) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  tempdir::TempDir dir;
  const std::string passwd =
      dir.write("passwd", "bigowner:x:4711:4712:" + std::string(20000, 'g') + ":/nonexistent:/usr/sbin/nologin\n");
  std::string members;
  for (int i = 0; i < 2000; ++i) members += (i > 0 ? "," : "") + std::string("member") + std::to_string(i);
  const std::string group = dir.write("group", "biggroup:x:4713:" + members + "\n");

  const std::string out = inChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    auto named = resolveOwnership("bigowner", "biggroup");
    if (!named) return named.error().text();
    auto primary = resolveOwnership("bigowner", "");
    if (!primary) return primary.error().text();
    return std::to_string(named->UID) + ":" + std::to_string(named->GID) + " " + std::to_string(primary->UID) + ":" +
           std::to_string(primary->GID);
  });
  if (out == "unshare: Operation not permitted") GTEST_SKIP() << "no mount namespace here: " << out;
  EXPECT_EQ(out, "4711:4713 4711:4712");
}

}  // namespace
}  // namespace quorvalin::agent
