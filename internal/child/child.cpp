#include "internal/child/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/io.h"
#include "internal/base/text.h"

extern char** environ;

namespace quorvalin::child {

namespace {

using base::Fd;
using Clock = std::chrono::steady_clock;

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

void signalGroup(pid_t pid, int sig) {
  // The child leads its own process group, so helpers it started (a script's
  // sleep, say) get the signal with it.
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

// A started child. Until reaped, the destructor kills its process group and
// reaps it, so no way out of Run leaves a zombie or a stray process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    signalGroup(pid_, SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the child has exited, without reaping it: until it is reaped its
  // pid, and with it the process group id, cannot be reused, so signalling
  // the group stays safe.
  bool exited() const {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
      if (errno != EINTR) return true;
    }
  }
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Starts the child; on success its pid. Standard input is the null device,
// standard output and error both the pipe's write end, and every other
// descriptor is closed, whether or not it was opened close-on-exec.
base::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, bool session, int outFd) {
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return base::fail(base::sysError("fork/exec " + path, ENOMEM));
  int rc = ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa.get(), outFd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa.get(), outFd, 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  // The daemon blocks SIGINT, SIGTERM and SIGHUP for its signal watcher and
  // may ignore SIGPIPE; the child must start with none of that inherited.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return base::fail(base::sysError("fork/exec " + path, rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return base::fail(base::sysError("fork/exec " + path, rc));
  return pid;
}

// Keeps the last `limit` bytes appended to it.
class Tail {
 public:
  explicit Tail(size_t limit) : limit_(limit) {}
  void append(const char* data, size_t n) {
    if (n >= limit_) {
      cut_ += text_.size() + (n - limit_);
      text_.assign(data + (n - limit_), limit_);
      return;
    }
    text_.append(data, n);
    // Cut in halves of the limit, so a steady stream moves the kept bytes
    // about once per half, not on every read.
    if (text_.size() > limit_ && text_.size() - limit_ > std::min<size_t>(limit_ / 2, 1u << 20)) trim();
  }
  void trim() {
    if (text_.size() <= limit_) return;
    const size_t drop = text_.size() - limit_;
    text_.erase(0, drop);
    cut_ += drop;
  }
  std::string take() { return std::move(text_); }
  size_t cut() const { return cut_; }

 private:
  size_t limit_;
  std::string text_;
  size_t cut_ = 0;
};

// Reads what is there; false at the end of input or on a read error.
bool drain(int fd, Tail& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

int pollMillis(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// An ignored SIGCHLD (or SA_NOCLDWAIT), inherited from whoever started us,
// has the kernel reap our children itself: waitpid then fails and the exit
// status is lost. Children are only watched with the default disposition.
void keepChildrenWaitable() {
  struct sigaction now {};
  if (::sigaction(SIGCHLD, nullptr, &now) != 0) return;
  if (now.sa_handler != SIG_IGN && (now.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

}  // namespace

bool Exit::succeeded() const { return !timedOut && !ended && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string Exit::cause(std::chrono::nanoseconds timeout) const {
  if (timedOut) return "timed out after " + base::formatDuration(timeout);
  if (ended) return "ended by a stop";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "unexpected wait status " + std::to_string(status);
}

std::vector<std::string> Environment(std::initializer_list<std::string_view> alsoDrop) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view var(*e);
    std::string_view name = var.substr(0, var.find('='));
    if (name == "NOTIFY_SOCKET" || name.starts_with("WATCHDOG_") || name.starts_with("LISTEN_")) continue;
    if (std::find(alsoDrop.begin(), alsoDrop.end(), name) != alsoDrop.end()) continue;
    env.emplace_back(var);
  }
  return env;
}

std::string SignalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name != nullptr ? name : "signal " + std::to_string(sig);
  // "Killed" -> "killed", as the other platform failure texts are written.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

base::Result<Exit> Run(const base::Context& ctx, const std::string& path, const std::vector<std::string>& argv,
                       const Options& opts) {
  if (auto err = ctx.Err()) return base::fail(*err);
  keepChildrenWaitable();
  const Clock::time_point started = Clock::now();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::sysError("pipe", errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return base::fail(base::sysError("pipe", errno));
  // The cancel callback wakes the wait through this.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::fail(base::sysError("eventfd", errno));

  auto pid = spawn(path, argv.empty() ? std::vector<std::string>{path} : argv,
                   opts.env.empty() ? Environment() : opts.env, opts.session, writeEnd.get());
  if (!pid) return base::fail(pid.error());
  Child child(*pid);
  // Only the child (and what it starts) holds the write end now.
  writeEnd.reset();
  // Readable once the child has exited. Without it (an old kernel) the wait
  // looks at the child every 50 ms.
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

  std::optional<base::CancelCallback> onCancel;
  onCancel.emplace(ctx, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  Exit out;
  Tail tail(opts.keepOutput);
  const Clock::time_point deadline =
      opts.timeout.count() > 0 ? started + opts.timeout : Clock::time_point::max();
  std::optional<Clock::time_point> killAt;  // set once the child is being ended
  bool killed = false;
  Clock::time_point nextTick =
      opts.tick && opts.tickEvery.count() > 0 ? started + opts.tickEvery : Clock::time_point::max();

  auto end = [&](Clock::time_point now) {
    killAt = now + opts.grace;
    if (opts.grace.count() > 0) {
      signalGroup(child.pid(), SIGTERM);
    } else {
      signalGroup(child.pid(), SIGKILL);
      killed = true;
    }
  };

  for (;;) {
    if (child.exited()) break;
    Clock::time_point now = Clock::now();
    if (!killAt) {
      if (ctx.Done()) {
        out.ended = true;
        end(now);
      } else if (now >= deadline) {
        out.timedOut = true;
        end(now);
      }
    }
    if (killAt && !killed && now >= *killAt) {
      signalGroup(child.pid(), SIGKILL);
      killed = true;
    }
    if (now >= nextTick) {
      opts.tick();
      nextTick = now + opts.tickEvery;
    }

    Clock::time_point until = std::min(nextTick, killAt ? (killed ? Clock::time_point::max() : *killAt) : deadline);
    if (exitFd.get() < 0) until = std::min(until, now + std::chrono::milliseconds(50));
    pollfd pfds[3];
    nfds_t n = 0;
    // Once the child is being ended the wake-up has done its work.
    if (!killAt) pfds[n++] = {wake.get(), POLLIN, 0};
    if (exitFd.get() >= 0) pfds[n++] = {exitFd.get(), POLLIN, 0};
    const nfds_t readIndex = n;
    if (readEnd.get() >= 0) pfds[n++] = {readEnd.get(), POLLIN, 0};
    int rc = ::poll(pfds, n, until == Clock::time_point::max() ? -1 : pollMillis(now, until));
    if (rc < 0 && errno != EINTR) {
      // Nothing to wait with: end the child rather than leave it unwatched.
      if (!killed) signalGroup(child.pid(), SIGKILL);
      killed = true;
      break;
    }
    if (readEnd.get() >= 0 && rc > 0 && pfds[readIndex].revents != 0 && !drain(readEnd.get(), tail)) {
      // The end of input, or a read error: closing our end makes further
      // writes fail, so the child cannot block on a pipe nobody reads.
      readEnd.reset();
    }
  }
  if (readEnd.get() >= 0) drain(readEnd.get(), tail);
  // What the group left running after being told to end dies with the leader.
  if (killAt && !killed) signalGroup(child.pid(), SIGKILL);
  // After this no callback can touch the descriptors, so closing them is safe.
  onCancel.reset();
  out.status = child.reap();
  out.took = Clock::now() - started;
  tail.trim();
  out.cut = tail.cut();
  out.output = tail.take();
  return out;
}

}  // namespace quorvalin::child
