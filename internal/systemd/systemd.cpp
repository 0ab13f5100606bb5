#include "internal/systemd/systemd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/text.h"

extern char** environ;

namespace quorvalin::systemd {

namespace {

#if defined(__linux__)
constexpr const char* kBuildOS = "linux";
#else
constexpr const char* kBuildOS = "other";
#endif

using base::Fd;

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

// A started child. Until reaped, the destructor kills its process group and
// reaps it, so no way out of run leaves a zombie or a stray process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    killGroup(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the child has exited without reaping it, so its pid (and with it
  // the process group id) cannot be reused while a cancel callback may still
  // signal it.
  void waitExited() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  // Reaps the child; returns its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    reaped_ = true;
    return status;
  }

  static void killGroup(pid_t pid) {
    // The child leads its own process group, so helpers it started (a script's
    // sleep, say) die with it and cannot keep the output pipe open.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Stat-based check that `path` is a file the process may execute.
std::optional<base::Error> checkExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::sysError("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return base::sysError("", EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return base::sysError("", errno);
  return std::nullopt;
}

// Finds `file` as the shell would, except that relative and empty PATH entries
// (the current directory in disguise) are never used.
base::Result<std::string> lookPath(const std::string& file) {
  const std::string quoted = base::quote(file);
  if (file.find('/') != std::string::npos) {
    if (auto err = checkExecutable(file)) return base::fail(base::wrap("exec: " + quoted, *err));
    return file;
  }
  const char* env = std::getenv("PATH");
  std::string_view rest = env != nullptr ? env : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(file);
      if (!checkExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return base::fail(base::Error("exec: " + quoted + ": executable file not found in $PATH"));
}

std::string signalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name != nullptr ? name : "signal " + std::to_string(sig);
  // "Killed" -> "killed", as the other platform failure texts are written.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Starts the child; on success its pid. Standard input is the null device,
// standard output and error both the pipe's write end, and every other
// descriptor is closed, whether or not it was opened close-on-exec.
base::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, int outFd) {
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return base::fail(base::sysError("fork/exec " + path, ENOMEM));
  int rc = ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa.get(), outFd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa.get(), outFd, 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  // The daemon blocks SIGINT, SIGTERM and SIGHUP for its signal watcher and
  // may ignore SIGPIPE; the tool must start with none of that inherited.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attr.get(),
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return base::fail(base::sysError("fork/exec " + path, rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return base::fail(base::sysError("fork/exec " + path, rc));
  return pid;
}

}  // namespace

std::function<base::Status(const base::Context&, const std::string&, const std::vector<std::string>&)> runCommand =
    run;
std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::vector<std::string>&)>
    queryCommand = capture;

base::Status run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  auto out = capture(ctx, program, args);
  if (!out) return base::fail(out.error());
  return {};
}

base::Result<std::string> capture(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  std::string output;
  auto failed = [&](const base::Error& cause) {
    return base::fail(base::wrapText(
        program + " " + base::formatList(args) + " failed: " + cause.text() + " (output=" + base::quote(output) + ")",
        cause));
  };

  if (auto err = ctx.Err()) return failed(*err);
  auto path = lookPath(program);
  if (!path) return failed(path.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed(base::sysError("pipe", errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  auto pid = spawn(*path, args, writeEnd.get());
  if (!pid) return failed(pid.error());
  Child child(*pid);
  // Only the child may hold the write end now, so end of input means it (and
  // anything it left running) closed its output.
  writeEnd.reset();

  std::atomic<bool> killed{false};
  std::optional<base::CancelCallback> onCancel;
  onCancel.emplace(ctx, [&killed, p = child.pid()] {
    killed.store(true);
    Child::killGroup(p);
  });

  std::optional<base::Error> readErr;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = base::sysError("read |0", errno);
      // Closing our end makes further writes fail, so the child cannot block
      // on a full pipe nobody reads any more.
      readEnd.reset();
      break;
    }
    if (n == 0) break;
    output.append(buf, static_cast<size_t>(n));
  }

  child.waitExited();
  // After this no callback can signal the child, so reaping it is safe.
  onCancel.reset();
  int status = child.reap();

  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) return failed(base::Error("exit status " + std::to_string(code)));
    if (readErr) return failed(*readErr);
    return output;
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    if (auto ctxErr = ctx.Err(); killed.load() && ctxErr) return failed(base::wrapText(text, *ctxErr));
    return failed(base::Error(text));
  }
  return failed(base::Error("unexpected wait status " + std::to_string(status)));
}

namespace {

base::Status linuxOnly() {
  if (std::strcmp(kBuildOS, "linux") == 0) return {};
  return base::fail(base::Error(std::string("systemd actions are only supported on Linux (") + kBuildOS + ")"));
}

}  // namespace

base::Status Reload(const base::Context& ctx, const std::string& unit) {
  if (auto st = linuxOnly(); !st) return st;
  return runCommand(ctx, "systemctl", {"reload", unit});
}

base::Status Restart(const base::Context& ctx, const std::string& unit) {
  if (auto st = linuxOnly(); !st) return st;
  return runCommand(ctx, "systemctl", {"restart", unit});
}

base::Status ReloadOrRestart(const base::Context& ctx, const std::string& unit) {
  if (auto st = linuxOnly(); !st) return st;
  if (auto st = runCommand(ctx, "systemctl", {"reload", unit}); st) return st;
  return runCommand(ctx, "systemctl", {"restart", unit});
}

base::Result<std::string> LoadState(const base::Context& ctx, const std::string& unit) {
  if (auto st = linuxOnly(); !st) return base::fail(st.error());
  auto out = queryCommand(ctx, "systemctl", {"show", "-p", "LoadState", "--", unit});
  if (!out) return base::fail(out.error());
  // One line, "LoadState=VALUE"; older tools and --value print the value alone.
  std::string_view text = *out;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.starts_with("LoadState=")) text.remove_prefix(std::string_view("LoadState=").size());
  return base::trimSpace(text);
}

}  // namespace quorvalin::systemd
