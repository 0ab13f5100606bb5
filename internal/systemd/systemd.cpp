/*
 * Turns unit operations into systemctl child processes and reports their failures in one error
 * format. Reload, Restart and ReloadOrRestart go through the runCommand hook and LoadState through
 * queryCommand; both hooks start out on functions that end in capture, which checks the context,
 * resolves the program, runs the child and decodes its wait status. The operations on units pass a
 * platform check first, so off Linux no hook is called. The hooks are mutable globals without a
 * lock, so replace one only while no other thread calls through it.
 */
#include "internal/systemd/systemd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/base/text.h"
#include "internal/child/child.h"

namespace quorvalin::systemd {

namespace {

#if defined(__linux__)
constexpr const char* kBuildOS = "linux";
#else
constexpr const char* kBuildOS = "other";
#endif

// Stat-based check that `path` is a file the process may execute.
std::optional<base::Error> checkExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::sysError("stat " + path, errno);
  // Directories usually carry execute bits, so the access check below would accept one.
  if (S_ISDIR(st.st_mode)) return base::sysError("", EISDIR);
  // AT_EACCESS tests the effective user and group, the identity that exec uses, instead of the
  // real ones.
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
    // Without a further colon, substr(0, npos) is the whole remainder, so the last entry is still
    // tried before the loop breaks: "rel:/usr/bin" gives "rel", which is skipped, then "/usr/bin".
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(file);
      // The reason for a rejected candidate is dropped, so an unusable file in an early directory
      // does not hide a good one later.
      if (!checkExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return base::fail(base::Error("exec: " + quoted + ": executable file not found in $PATH"));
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
  // Holds output by reference: failures before the child has run quote it as empty, later ones
  // quote what the child printed.
  auto failed = [&](const base::Error& cause) {
    return base::fail(base::wrapText(
        program + " " + base::formatList(args) + " failed: " + cause.text() + " (output=" + base::quote(output) + ")",
        cause));
  };

  // Comes before the lookup, so an ended context is the reported cause even when the program is
  // missing too.
  if (auto err = ctx.Err()) return failed(*err);
  auto path = lookPath(program);
  if (!path) return failed(path.error());

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(*path);
  argv.insert(argv.end(), args.begin(), args.end());
  // A stop kills the tool at once: it has no state of ours to save.
  auto exit = child::Run(ctx, *path, argv, child::Options{});
  if (!exit) return failed(exit.error());
  // Must precede the status checks, because failed quotes output in its message.
  output = std::move(exit->output);
  const int status = exit->status;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) return failed(base::Error("exit status " + std::to_string(code)));
    return output;
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + child::SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    // The text still reads "signal: killed", but the context's error is attached as cause so that
    // base::is can find kCanceled. A child killed while the context is live gets the plain error
    // below.
    if (auto ctxErr = ctx.Err(); exit->ended && ctxErr) return failed(base::wrapText(text, *ctxErr));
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
  // The reload's error is discarded. An ended context counts as a failed reload too, so the
  // restart is then attempted and capture refuses it.
  if (auto st = runCommand(ctx, "systemctl", {"reload", unit}); st) return st;
  return runCommand(ctx, "systemctl", {"restart", unit});
}

base::Result<std::string> LoadState(const base::Context& ctx, const std::string& unit) {
  if (auto st = linuxOnly(); !st) return base::fail(st.error());
  // The "--" ends the options, so a unit name with a leading dash is still read as a name.
  auto out = queryCommand(ctx, "systemctl", {"show", "-p", "LoadState", "--", unit});
  if (!out) return base::fail(out.error());
  // One line, "LoadState=VALUE"; older tools and --value print the value alone.
  std::string_view text = *out;
  // "LoadState=loaded\n" is cut to "LoadState=loaded" here and to "loaded" by the next step.
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.starts_with("LoadState=")) text.remove_prefix(std::string_view("LoadState=").size());
  return base::trimSpace(text);
}

}  // namespace quorvalin::systemd
