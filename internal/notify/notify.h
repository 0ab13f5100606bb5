// The service manager's notification protocol (sd_notify): readiness, a status
// line, watchdog pings and the start of a shutdown, each one datagram of
// "KEY=value" lines to the AF_UNIX socket named by NOTIFY_SOCKET.
//
// Everything here is inert without NOTIFY_SOCKET: a Notifier read from such an
// environment opens no socket and makes no system call, so a daemon started by
// anything but systemd behaves exactly as before. The socket is opened on the
// first message and kept (close-on-exec) for the process's life; the daemon
// pings the watchdog for years, and one socket(2) per ping would be waste.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quorvalin::notify {

// Replaceable operations, so a test can count the system calls a Notifier makes.
// The program never assigns them.
extern std::function<int(int domain, int type, int protocol)> openSocket;
extern std::function<ssize_t(int fd, const void* buf, size_t len, int flags, const sockaddr* addr,
                             socklen_t addrlen)>
    sendTo;

// What the service manager told the process through its environment.
struct Environment {
  // NOTIFY_SOCKET: a path, or an abstract address written with a leading "@".
  // Empty when the variable is unset or empty.
  std::string socket;
  // WATCHDOG_USEC when set to a positive number and WATCHDOG_PID, if set,
  // names this process; otherwise zero (no watchdog).
  std::chrono::microseconds watchdog{0};
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID through getenv. Without
// NOTIFY_SOCKET that is all: no system call. With it, a WATCHDOG_PID is
// compared with getpid().
Environment ReadEnvironment();

// Sends notifications to one socket. Used from one thread only.
class Notifier {
 public:
  // An inert notifier when env.socket is empty.
  explicit Notifier(Environment env);

  // True when NOTIFY_SOCKET was given.
  bool enabled() const { return !env_.socket.empty(); }
  // The watchdog interval; zero when there is none.
  std::chrono::microseconds watchdog() const { return env_.watchdog; }

  // Sends one datagram holding `state` (newline-separated assignments). Does
  // nothing and succeeds when the notifier is inert. Errors: "notify socket
  // ADDRESS: <cause>" for an address too long for sockaddr_un, "socket: ..."
  // and "sendto ADDRESS: ...". It never blocks: when the receiver's queue is
  // full the message is lost with "sendto ADDRESS: resource temporarily
  // unavailable".
  [[nodiscard]] base::Status Send(std::string_view state);

 private:
  Environment env_;
  std::optional<base::Fd> fd_;
};

// The status line after a poll, e.g.
//   "polled 12 entries at 09:00:01Z: 1 updated, 0 failed; next poll at 09:05:01Z"
// Times are UTC to the second. Without `next` (once mode) the part from ";" on
// is left out.
struct PollCounts {
  size_t entries = 0;
  size_t updated = 0;
  size_t failed = 0;
};
std::string StatusLine(const PollCounts& counts, std::chrono::system_clock::time_point at,
                       std::optional<std::chrono::system_clock::time_point> next);

// The message that starts a reload: "RELOADING=1" and the monotonic clock in
// microseconds ("MONOTONIC_USEC=..."), which systemd uses to tell this reload
// from an earlier one.
std::string ReloadingMessage();

// The status line while a reload failure stands: "reload failed: " and the
// error on one line (its lines joined by "; "), then "; " and `pollLine`, the
// last poll's status line, when there is one.
std::string ReloadFailedLine(std::string_view err, std::string_view pollLine);

}  // namespace quorvalin::notify
