// One daemon per state file: an exclusive lock on "STATE.lock" beside it,
// held for the life of the process. Two daemons on one state file would each
// deploy every rotation and act on every service, so the second one must not
// start. The lock is an open-file-description lock (fcntl F_OFD_SETLK): the
// kernel drops it when the process ends however it ends, it is not taken
// along by a child after exec, and a second attempt from the same process
// fails as one from another process does. The file holds the holder's process
// id so that the refusal can name it; quorvalinctl, which only reads, never
// takes it.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quorvalin::state {

// The lock's path for a state file: "STATE.lock" in the same folder.
[[nodiscard]] std::string LockPath(const std::string& statePath);

// A held lock; released when destroyed (or when the process ends).
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(base::Fd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.get() >= 0; }

 private:
  base::Fd fd_;
};

// Takes the lock of the state file at `statePath`, creating its folder (mode
// 0755) and the lock file (0644) when missing, and writes this process's id
// into it. Held by another process, fails with "state file PATH is in use by
// process PID (NAME): only one daemon may run on a state file; stop that one
// first" (the name from /proc, left out when unknown; "another process" when
// the holder has not written its id yet); other failures read "lock state
// file PATH: CAUSE".
[[nodiscard]] base::Result<StateLock> LockStateFile(const std::string& statePath);

}  // namespace quorvalin::state
