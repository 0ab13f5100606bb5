/*
 * Guards a state file with a lock file beside it whose text names the holder. LockStateFile makes
 * the folder, opens the lock file, asks for the lock without waiting and writes the process id
 * once the lock is granted. On a refusal, holderText reads that id back for the error. The
 * StateLock handed back owns the descriptor that carries the lock.
 */
#include "internal/state/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/base/text.h"
#include "internal/fsatomic/write.h"
#include "internal/state/state.h"

namespace quorvalin::state {

namespace {

// "process 1234 (quorvalin)" from the id the holder wrote into the lock file.
std::string holderText(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Digits alone go on into the /proc path below; an empty file, a failed read or other text names
  // no process.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return "another process";
  std::string out = "process " + std::string(text);
  if (auto comm = base::readWholeFile("/proc/" + std::string(text) + "/comm", 64); comm) {
    std::string name = base::trimSpace(*comm);
    if (!name.empty()) out += " (" + name + ")";
  }
  return out;
}

}  // namespace

std::string LockPath(const std::string& statePath) { return statePath + ".lock"; }

base::Result<StateLock> LockStateFile(const std::string& statePath) {
  const std::string path = LockPath(statePath);
  const auto failed = [&statePath](const base::Error& cause) {
    return base::fail(base::wrap("lock state file " + statePath, cause));
  };
  if (auto st = mkdirAll(fsatomic::dirName(path), 0755); !st) return failed(st.error());
  base::Fd fd(base::openRetry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return failed(base::sysError("open " + path, errno));
  // Zeroed, so l_start and l_len of 0 cover the whole file and l_pid is 0, which F_OFD_SETLK
  // requires.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lk) != 0) {
    // Kept before holderText makes calls that may change errno.
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      return base::fail("state file " + statePath + " is in use by " + holderText(fd.get()) +
                        ": only one daemon may run on a state file; stop that one first");
    }
    return failed(base::sysError("lock " + path, err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Done under the lock, so a refused process leaves the holder's id alone. Without it, "678\n"
  // written over "12345\n" would leave "678\n5\n".
  if (::ftruncate(fd.get(), 0) != 0) return failed(base::sysError("truncate " + path, errno));
  if (::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return failed(base::sysError("write " + path, errno));
  }
  return StateLock(std::move(fd));
}

}  // namespace quorvalin::state
