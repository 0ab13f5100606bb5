/*
 * Exercises the state file's lock from within one process, on real files in a temporary folder.
 * Two attempts can conflict here because each opens the lock file anew and the lock belongs to the
 * open file description, not to the process. The cases cover a named holder, a holder without an
 * id and a folder that cannot be made.
 */
#include "internal/state/lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::state {
namespace {

using tempdir::slurp;
using tempdir::TempDir;

// The name the refusal should show, since the holder in these tests is the test process itself.
std::string ownComm() { return base::trimSpace(slurp("/proc/self/comm")); }

TEST(StateLockTest, SecondHolderIsRefusedNamingTheStateFileAndTheHolder) {
  TempDir dir;
  // The folder "sub" does not exist yet, so the first attempt also has to create it.
  const std::string statePath = dir / "sub/state.json";
  auto first = LockStateFile(statePath);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(LockPath(statePath), dir / "sub/state.json.lock");
  EXPECT_EQ(slurp(LockPath(statePath)), std::to_string(::getpid()) + "\n");

  auto second = LockStateFile(statePath);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "state file " + statePath + " is in use by process " + std::to_string(::getpid()) +
                                       " (" + ownComm() + "): only one daemon may run on a state file; stop that one "
                                       "first");

  // Released with its holder, the lock is free for the next one, and the id
  // in the file is the new holder's.
  *first = StateLock();
  auto third = LockStateFile(statePath);
  ASSERT_TRUE(third.has_value()) << third.error().text();
}

TEST(StateLockTest, HolderWithoutAnIdYetIsAnotherProcess) {
  TempDir dir;
  const std::string statePath = dir / "state.json";
  auto first = LockStateFile(statePath);
  ASSERT_TRUE(first.has_value());
  // Empties the text while `first` still holds the lock, as in the moment between taking the lock
  // and writing the id.
  tempdir::spit(LockPath(statePath), "");
  auto second = LockStateFile(statePath);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "state file " + statePath +
                                       " is in use by another process: only one daemon may run on a state file; stop "
                                       "that one first");
}

TEST(StateLockTest, UnusableFolderIsALockFailure) {
  TempDir dir;
  // A regular file stands where the folder should be, so the failure comes before any lock is
  // tried and carries the general prefix.
  const std::string blocker = dir.write("file", "x");
  auto lock = LockStateFile(blocker + "/state.json");
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().text().starts_with("lock state file " + blocker + "/state.json: ")) << lock.error().text();
}

}  // namespace
}  // namespace quorvalin::state
