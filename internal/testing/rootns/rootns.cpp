#include "internal/testing/rootns/rootns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"

extern char** environ;

namespace quorvalin::rootns {
namespace {

// Set in the child, which must not go round again.
constexpr const char* kChildVar = "QUORVALIN_TEST_ROOTNS";
// The exit status of the script below when the namespace cannot be set up.
constexpr int kSetupFailed = 125;

// Run by /bin/sh as root of the new user and mount namespaces: $1 is the new
// root folder, the rest the command. Every top-level folder but /tmp is bound
// in from the host, links stay links, /tmp is new, and the command runs in the
// folder it was started from.
constexpr const char* kScript = R"sh(
new="$1"; shift
mount -t tmpfs -o mode=0755 none "$new" || exit 125
for p in /*; do
  name=${p#/}
  [ "$p" = /tmp ] && continue
  if [ -L "$p" ]; then
    ln -s "$(readlink "$p")" "$new/$name" || exit 125
  elif [ -d "$p" ]; then
    mkdir "$new/$name" && mount --rbind "$p" "$new/$name" || exit 125
  fi
done
mkdir -m 1777 "$new/tmp" || exit 125
exec chroot "$new" /bin/sh -c 'cd "$0" && exec "$@"' "$PWD" "$@"
)sh";

std::string selfPath() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// Runs argv with standard output and error into outPath; the wait status, or
// -1 when it could not start.
int runTo(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Outcome AsRoot(std::string& reason) {
  if (::geteuid() == 0) return Outcome::runHere;
  if (std::getenv(kChildVar) != nullptr) {
    reason = "the user namespace did not make this process root";
    return Outcome::unavailable;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();

  tempdir::TempDir work("qvl-rootns-");
  const std::string root = work / "root";
  if (::mkdir(root.c_str(), 0755) != 0) {
    reason = "cannot make " + root;
    return Outcome::unavailable;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // The child runs this one case; the shard settings of the parent's run
    // would hand it to one shard only, and every other shard's child would
    // run nothing and pass.
    if (kv.starts_with("TMPDIR=") || kv.starts_with(kChildVar) || kv.starts_with("GTEST_TOTAL_SHARDS=") ||
        kv.starts_with("GTEST_SHARD_INDEX=") || kv.starts_with("GTEST_SHARD_STATUS_FILE=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back(std::string(kChildVar) + "=1");
  const std::string out = work / "output";
  const int status = runTo({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--", "/bin/sh", "-c",
                            kScript, "sh", root, selfPath(), "--gtest_filter=" + filter},
                           env, out);
  const std::string text = tempdir::slurp(out);
  if (status == -1 || !WIFEXITED(status) || text.starts_with("unshare: ") ||
      WEXITSTATUS(status) == kSetupFailed) {
    reason = "and no user namespace to be root in could be made: " + text;
    return Outcome::unavailable;
  }
  std::cout << "[ as root ] ran again as root of a user namespace\n";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("NOT TESTED") != std::string::npos || line.find("SKIPPED") != std::string::npos) {
      std::cout << "[ as root ] " << line << "\n";
    }
  }
  if (WEXITSTATUS(status) != 0) ADD_FAILURE() << "as root of a user namespace:\n" << text;
  return Outcome::ranAsRoot;
}

bool CanGiveTo(uid_t uid) {
  std::ifstream in("/proc/self/uid_map");
  uint64_t inner = 0, outer = 0, count = 0;
  while (in >> inner >> outer >> count) {
    if (uid >= inner && uid - inner < count) return true;
  }
  return false;
}

}  // namespace quorvalin::rootns
