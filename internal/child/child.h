// Child processes of the daemon: started without a shell, watched, bounded and
// reaped, for the service manager's commands (systemd) and the deploy hooks.
//
// A child starts with standard input on the null device, standard output and
// standard error together on one pipe, no descriptor of ours beyond 0, 1 and
// 2, an empty signal mask and default dispositions for the signals the daemon
// blocks or ignores, in a process group of its own (or a session of its own),
// and an environment without the variables the service manager addresses to
// the daemon alone (Environment). Run waits for it; on every way out the child
// has been reaped, and a child still running when it had to be ended has had
// its whole group killed. An ignored SIGCHLD inherited by the daemon is put
// back to the default first, so the exit status is never lost to the kernel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quorvalin::child {

// Our environment as "NAME=VALUE" texts, without the variables by which the
// service manager talks to the daemon itself (NOTIFY_SOCKET, WATCHDOG_*,
// LISTEN_*): a child writing to the notification socket would be refused and
// logged by the service manager, and one taking over the watchdog or the
// passed sockets would act for the daemon. Also without each name in `alsoDrop`.
[[nodiscard]] std::vector<std::string> Environment(std::initializer_list<std::string_view> alsoDrop = {});

struct Options {
  // The child's whole environment; Environment() when empty.
  std::vector<std::string> env;
  // A session of its own (setsid) instead of a process group of its own.
  bool session = false;
  // At most this many bytes of output are kept: the last ones.
  size_t keepOutput = std::numeric_limits<size_t>::max();
  // The child is ended when it runs longer (zero: no limit).
  std::chrono::nanoseconds timeout{0};
  // When the child is ended (its time-out, or the context ending), its group
  // gets SIGTERM and then, this much later, SIGKILL; zero: SIGKILL at once.
  // A group whose leader exits after the SIGTERM gets the SIGKILL then.
  std::chrono::nanoseconds grace{0};
  // Called about every `tickEvery` while the child runs (not when zero).
  std::function<void()> tick;
  std::chrono::nanoseconds tickEvery{0};
};

// How a child ended.
struct Exit {
  int status = 0;        // the wait status
  std::string output;    // standard output and error as they came, the last Options::keepOutput bytes
  size_t cut = 0;        // bytes of output dropped before those kept
  bool timedOut = false; // ended because it passed Options::timeout
  bool ended = false;    // ended because the context ended
  std::chrono::nanoseconds took{0};

  bool succeeded() const;
  // "exit status N", "killed by signal N", "timed out after D" (D as the
  // configuration writes durations), or "ended by a stop".
  std::string cause(std::chrono::nanoseconds timeout) const;
};

// Runs the program at `path` (never looked up in PATH) with `argv` (argv[0]
// included; `path` when empty) and waits for it. Fails only when it could not
// be started: "fork/exec PATH: CAUSE" (ENOENT, EACCES, ENOEXEC and the like
// from the exec itself), or the context's error when it had ended already.
// Output is read until the child exits; whatever a process it left behind
// writes afterwards is not waited for.
[[nodiscard]] base::Result<Exit> Run(const base::Context& ctx, const std::string& path,
                                     const std::vector<std::string>& argv, const Options& opts);

// The text of a signal for messages: "killed", "terminated", ...
[[nodiscard]] std::string SignalText(int sig);

}  // namespace quorvalin::child
