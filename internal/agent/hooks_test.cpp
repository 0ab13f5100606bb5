/*
 * Runs real shell scripts as hooks and compares the status text and captured output that come
 * back, then judges files and folders of chosen modes for root, and finally filters a list of owed
 * hooks. The helpers build one entry, a script on disk and a hook configuration, which the tests
 * hand to runHook. Scripts live in a temporary directory made for each test or case, so expected
 * texts are assembled from its path at run time. The safety tests pass 0 as the effective uid,
 * which turns on the ownership and mode checks.
 */
#include "internal/agent/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/rootns/rootns.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::agent {
namespace {

using namespace std::chrono_literals;
using tempdir::TempDir;

// Sets a certificate and a key path but no full-chain path, so a hook run for it must see no
// QUORVALIN_FULL. Name and ID together give the "web:7" in the expected errors.
config::SSLConfig splitEntry() {
  config::SSLConfig e;
  e.Name = "web";
  e.ID = "7";
  e.Path.Cert = "/etc/ssl/web.crt";
  e.Path.Key = "/etc/ssl/web.key";
  return e;
}

// The mode is set by chmod after writing because chmod ignores the umask, which could otherwise
// strip the group and other write bits the safety cases depend on.
std::string script(const TempDir& dir, const std::string& name, const std::string& body, mode_t mode = 0755) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

config::Hook hookOf(std::vector<std::string> command, std::chrono::nanoseconds timeout = 30s) {
  config::Hook h;
  h.Command = std::move(command);
  h.Timeout = config::Duration{timeout.count()};
  return h;
}

TEST(HookTest, EnvironmentNamesTheDeployAndOnlyTheConfiguredPaths) {
  ::setenv("QUORVALIN_FULL", "/stale/inherited.pem", 1);
  ::setenv("JOURNAL_STREAM", "8:1", 1);
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  TempDir dir;
  // Sorting makes the output independent of the environment's order, so the whole text can be
  // compared. That exact match also proves the three variables set above did not get through.
  const std::string hook = script(dir, "show", "env | grep -E '^(QUORVALIN_|JOURNAL_STREAM|NOTIFY_SOCKET)' | sort\n");
  base::Context ctx;
  HookOutcome got = runHook(ctx, splitEntry(), hookOf({hook}), {"updated", "0B", "0A"}, ::geteuid(), {}, {});
  ::unsetenv("QUORVALIN_FULL");
  ::unsetenv("JOURNAL_STREAM");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(got.status.has_value()) << got.status.error().text();
  EXPECT_EQ(got.output,
            "QUORVALIN_CERT=/etc/ssl/web.crt\n"
            "QUORVALIN_EVENT=updated\n"
            "QUORVALIN_ID=7\n"
            "QUORVALIN_KEY=/etc/ssl/web.key\n"
            "QUORVALIN_NAME=web\n"
            "QUORVALIN_PREVIOUS_SERIAL=0A\n"
            "QUORVALIN_SERIAL=0B\n");
}

struct CauseCase {
  const char* name;
  std::string body;  // the hook's script; empty: no such file
  mode_t mode;
  std::string cause;  // after "ssl \"web:7\": hook PATH: "; "@" stands for the hook's path
  std::string output;
};

class HookCauseTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(HookCauseTest, FailureNamesEntryHookAndCause) {
  const CauseCase& c = GetParam();
  TempDir dir;
  // An empty body writes no script at all, so the case's mode goes unused and the path names
  // nothing.
  const std::string path = c.body.empty() ? dir / "missing" : script(dir, "hook", c.body, c.mode);
  base::Context ctx;
  // "arg" reaches the script as $1, which is how the ExitStatus case prints "no pool arg". The
  // 300ms limit is what the TimeOut case runs into, and it appears in that cause.
  HookOutcome got = runHook(ctx, splitEntry(), hookOf({path, "arg"}, 300ms), {"repaired", "0B", ""}, ::geteuid(),
                            {}, {});
  ASSERT_FALSE(got.status.has_value());
  std::string cause = c.cause;
  // Replaces the first "@" only, which is enough while a cause names the path once.
  if (size_t at = cause.find('@'); at != std::string::npos) cause.replace(at, 1, path);
  EXPECT_EQ(got.status.error().text(), "ssl \"web:7\": hook " + path + ": " + cause);
  EXPECT_EQ(got.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HookCauseTest,
    ::testing::Values(CauseCase{"ExitStatus", "echo \"no pool $1\"\nexit 3\n", 0755, "exit status 3", "no pool arg\n"},
                      CauseCase{"Signal", "kill -KILL $$\n", 0755, "killed by signal 9", ""},
                      CauseCase{"TimeOut", "echo waiting\nexec sleep 100\n", 0755, "timed out after 300ms",
                                "waiting\n"},
                      CauseCase{"Missing", "", 0, "exec @: no such file or directory", ""},
                      CauseCase{"NotExecutable", "exit 0\n", 0644, "exec @: permission denied", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct SafeCase {
  const char* name;
  // Made in order inside the test's directory: "name/" a folder, "name->target"
  // a link to "@/target", anything else an executable file.
  std::vector<std::pair<std::string, mode_t>> layout;
  std::string hook;   // "@" for the test's directory
  std::string error;  // empty: safe
};

TEST(HookSafetyTest, RootRunsOnlyWhatOnlyRootCanChange) {
  QUORVALIN_TEST_AS_ROOT();
  const std::vector<SafeCase> cases = {
      {"root file 0755", {{"h", 0755}}, "@/h", ""},
      {"group-writable", {{"h", 0775}}, "@/h", "hook @/h is writable by group or others; run: chmod go-w @/h"},
      {"world-writable", {{"h", 0757}}, "@/h", "hook @/h is writable by group or others; run: chmod go-w @/h"},
      {"writable folder", {{"open/", 0777}, {"open/h", 0755}}, "@/open/h",
       "folder @/open of hook @/open/h is writable by group or others; run: chmod go-w @/open, or move the hook"},
      {"sticky folder", {{"tmp/", 01777}, {"tmp/h", 0755}}, "@/tmp/h", ""},
      {"link to a writable hook", {{"h", 0775}, {"l->h", 0}}, "@/l",
       "hook @/l is writable by group or others; run: chmod go-w @/l"},
      {"link in a writable folder", {{"h", 0755}, {"open/", 0777}, {"open/l->h", 0}}, "@/open/l",
       "folder @/open of hook @/open/l is writable by group or others; run: chmod go-w @/open, or move the hook"},
      {"a folder", {{"d/", 0755}}, "@/d", "hook @/d is not a regular file"},
  };
  for (const SafeCase& c : cases) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Replaces every "@", since one message can name the path several times. The search restarts
    // at the beginning after each replacement, so a directory path containing "@" would make it
    // loop forever.
    auto subst = [&dir](std::string s) {
      for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@')) s.replace(at, 1, dir.path());
      return s;
    };
    for (const auto& [name, mode] : c.layout) {
      const std::string path = dir / name;
      if (name.ends_with('/')) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        // mkdir's mode is cut by the umask, so chmod sets the exact bits, such as 0777 or the
        // sticky 01777.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      } else if (size_t arrow = name.find("->"); arrow != std::string::npos) {
        // Both halves are taken relative to the test's directory: "open/l->h" makes @/open/l point
        // to @/h, not to @/open/h. The mode given for a link is unused.
        std::filesystem::create_symlink(dir / name.substr(arrow + 2), dir / name.substr(0, arrow));
      } else {
        script(dir, name, "exit 0\n", mode);
      }
    }
    auto st = checkHookSafe(subst(c.hook), 0);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), subst(c.error)) << c.name;
    }
  }
  EXPECT_TRUE(checkHookSafe("/bin/true", 0).has_value());
}

TEST(HookSafetyTest, AnUnsafeHookIsNotStarted) {
  QUORVALIN_TEST_AS_ROOT();
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string marker = dir / "ran";
  const std::string hook = script(dir, "h", ": > " + marker + "\n", 0777);
  base::Context ctx;
  HookOutcome got = runHook(ctx, splitEntry(), hookOf({hook}), {"updated", "0B", ""}, 0, {}, {});
  ASSERT_FALSE(got.status.has_value());
  // "hook PATH" appears twice because runHook's prefix is followed by checkHookSafe's own text,
  // which names the path again.
  EXPECT_EQ(got.status.error().text(), "ssl \"web:7\": hook " + hook + ": hook " + hook +
                                           " is writable by group or others; run: chmod go-w " + hook);
  // The script's only act is to create the marker, so its absence shows the script never ran.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(HookTest, OwedHooksOnlyWhileConfigured) {
  std::vector<config::SSLConfig> entries{splitEntry()};
  entries[0].Exec = {hookOf({"/bin/a"}), hookOf({"/bin/b", "x"})};
  // Of the three owed hooks only the first survives. The second has the right ID and program but
  // the argument "y" where "x" is configured, and the third belongs to an ID no entry has. The
  // configured /bin/a is not owed, so it is not added.
  const state::OwedHooks owed{owedHook(entries[0], entries[0].Exec[1]), {"7", {"/bin/b", "y"}},
                              {"gone", {"/bin/a"}}};
  EXPECT_EQ(configuredOwedHooks(entries, owed), (state::OwedHooks{{"7", {"/bin/b", "x"}}}));
}

}  // namespace
}  // namespace quorvalin::agent
