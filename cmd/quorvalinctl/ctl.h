// quorvalinctl: the operators' companion to the daemon. It reads the daemon's
// configuration with the daemon's own loader and answers four questions:
// is the configuration sound (check), what would the next poll do (plan), what
// is deployed (status), and the same facts for Prometheus (metrics).
//
// Exit statuses: check 0 clean, 1 errors, 2 warnings only; plan 0, 1 on a
// failure, with --detailed-exitcode 2 when changes are pending; status 0 OK,
// 1 WARNING, 2 CRITICAL, 3 UNKNOWN; metrics 0 written, 1 not. A command-line
// error ends with 1 (status: 3).
#pragma once

#include <string>
#include <vector>

namespace quorvalin::ctl {

// Runs the command line (without the program name). Reports go to standard
// output, errors to standard error. Returns the exit status.
[[nodiscard]] int Run(const std::vector<std::string>& args);

}  // namespace quorvalin::ctl
