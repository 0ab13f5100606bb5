/*
 * Runs a program with its standard output and standard error on two pipes, and lets the caller
 * wait for what it prints or for its end. The constructor spawns the program and starts one reader
 * thread per pipe; the readers append to the buffers under the mutex and notify the condition
 * variable on which the waiting methods sleep. The wait status is stored once the process has been
 * reaped, and from then on its pid is not signalled, as the kernel may have given it to another
 * process.
 */
#include "tests/e2e/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorvalin::e2e {
namespace {

// The pointers refer into the strings, so items must outlive the result unchanged; posix_spawn
// finds the end of argv and envp by the closing null.
std::vector<char*> cArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> environWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared whole, up to the first "=", so an override of PATH leaves an entry such
    // as PATHS=x alone.
    for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

Child::Child(const Options& opts) {
  std::vector<std::string> argvCopy = opts.argv;
  std::vector<std::string> envCopy = opts.env;
  std::vector<char*> argv = cArray(argvCopy);
  std::vector<char*> envp = cArray(envCopy);
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe");
  }
  // posix_spawn rather than fork: the test process has threads (readers,
  // receivers), and the child must not inherit any of their locks.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // A signal mask and ignored signals survive an exec, so both are reset whatever the test process
  // has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the readers would not see end of file when the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  // Negative when the call fails; Wait then asks waitpid instead.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));

  auto reader = [this](int fd, std::string* buf) {
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      buf->append(chunk, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    // The count drops only after the last bytes are appended, so a waiter that sees zero has the
    // whole output.
    --openStreams_;
    cv_.notify_all();
  };
  outReader_ = std::thread(reader, outPipe[0], &out_);
  errReader_ = std::thread(reader, errPipe[0], &err_);
}

Child::~Child() {
  if (!status_) {
    kill(pid_, SIGKILL);
    reap();
  }
  // The readers return only at end of file, so the child has to be gone before the joins.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (pidfd_ >= 0) close(pidfd_);
}

void Child::Signal(int sig) const {
  if (!status_) kill(pid_, sig);
}

void Child::reap() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

bool Child::waitFor(const std::string& buf, const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held, so it must not call Stdout or Stderr of this child, which lock the
  // same mutex.
  return cv_.wait_for(lock, timeout, [&] { return pred(buf); });
}

bool Child::WaitStdout(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  return waitFor(out_, pred, timeout);
}

bool Child::WaitStderr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  return waitFor(err_, pred, timeout);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pidfd becomes readable when the process ends; without one, ask
  // waitpid until the deadline.
  while (pidfd_ < 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_until(lock, deadline, [this] { return openStreams_ == 0; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd p {pidfd_, POLLIN, 0};
    // After a signal the poll starts again with the time left, not with the full time-out.
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
  }
  reap();
  std::unique_lock<std::mutex> lock(mu_);
  // Output may still be in the pipes after the process has ended. The wait for the readers shares
  // the deadline, and the status is returned even if they are not done by then.
  cv_.wait_until(lock, deadline, [this] { return openStreams_ == 0; });
  return status_;
}

std::string Child::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Child::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

}  // namespace quorvalin::e2e
