// Service manager commands: `systemctl reload|restart UNIT`.
//
// Each operation runs the tool synchronously as a child process bound to the
// caller's context and returns its failure as
//   "systemctl [reload UNIT] failed: CAUSE (output="...")"
// where CAUSE is "exit status N", "signal: killed", the PATH lookup failure or
// the context's error. The unit name travels as one argument, never through a
// shell. Nothing here retries, waits or logs. Calls are independent of each other
// and may be made from several threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quorvalin::systemd {

// `systemctl reload UNIT`.
[[nodiscard]] base::Status Reload(const base::Context& ctx, const std::string& unit);
// `systemctl restart UNIT`.
[[nodiscard]] base::Status Restart(const base::Context& ctx, const std::string& unit);
// Reload, and only when that fails Restart; the result is that of the last
// command run (a failed reload followed by a successful restart is a success).
[[nodiscard]] base::Status ReloadOrRestart(const base::Context& ctx, const std::string& unit);

// `systemctl show -p LoadState -- UNIT`: how the service manager knows the unit
// ("loaded", "not-found", "masked", "bad-setting", ...), or the command's failure
// as run reports it. An empty answer comes back as an empty text.
[[nodiscard]] base::Result<std::string> LoadState(const base::Context& ctx, const std::string& unit);

// The hook through which the three operations start their command; initialised
// to run. The program never assigns it.
extern std::function<base::Status(const base::Context&, const std::string& program,
                                  const std::vector<std::string>& args)>
    runCommand;

// Runs `program` with `args` and waits for it, without a shell. A program name
// without a "/" is looked up in the absolute directories of PATH (relative and
// empty entries are skipped). Standard input is the null device; standard output
// and standard error go, in order, into one buffer that is dropped on success.
// Nothing is started when the context has already ended; when it ends during the
// run, the child and its process group are killed at once (SIGKILL). The child
// gets no descriptor of ours beyond 0, 1 and 2, an empty signal mask, default
// signal dispositions and our environment without the service manager's
// variables for the daemon (internal/child runs it). On failure returns
//   "PROGRAM [ARGS] failed: CAUSE (output=QUOTED)"
// with the cause attached; a run cut short by the context is recognisable with
// base::is(err, base::Code::kCanceled) (or kDeadlineExceeded).
[[nodiscard]] base::Status run(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args);

// The hook through which LoadState asks its question; initialised to capture.
// The program never assigns it.
extern std::function<base::Result<std::string>(const base::Context&, const std::string& program,
                                               const std::vector<std::string>& args)>
    queryCommand;

// run, returning the child's combined standard output and standard error on
// success instead of dropping it. Failures read exactly as run's.
[[nodiscard]] base::Result<std::string> capture(const base::Context& ctx, const std::string& program,
                                                const std::vector<std::string>& args);

}  // namespace quorvalin::systemd
