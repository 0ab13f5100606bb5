#include "internal/notify/notify.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cstddef>

#include "internal/base/text.h"

namespace quorvalin::notify {

std::function<int(int, int, int)> openSocket = [](int domain, int type, int protocol) {
  return ::socket(domain, type, protocol);
};
std::function<ssize_t(int, const void*, size_t, int, const sockaddr*, socklen_t)> sendTo =
    [](int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t addrlen) {
      return ::sendto(fd, buf, len, flags, addr, addrlen);
    };

namespace {

// A decimal number without sign or spaces, as systemd writes it; nothing for
// an unset variable.
std::optional<uint64_t> parseUnsigned(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto v = base::ParseUnsigned(text);
  if (!v) return std::nullopt;
  return *v;
}

void appendClock(std::string& out, std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%SZ", &tm);
  out += buf;
}

}  // namespace

Environment ReadEnvironment() {
  Environment env;
  if (const char* s = std::getenv("NOTIFY_SOCKET"); s != nullptr) env.socket = s;
  if (env.socket.empty()) return env;
  auto usec = parseUnsigned(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return env;
  // WATCHDOG_PID, when present, says whose watchdog it is: a child that
  // inherited the environment must not ping on its parent's behalf.
  if (const char* p = std::getenv("WATCHDOG_PID"); p != nullptr) {
    auto owner = parseUnsigned(p);
    if (!owner || *owner != static_cast<unsigned long long>(::getpid())) return env;
  }
  env.watchdog = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(
      std::min<unsigned long long>(*usec, std::chrono::microseconds::max().count())));
  return env;
}

Notifier::Notifier(Environment env) : env_(std::move(env)) {}

base::Status Notifier::Send(std::string_view state) {
  if (!enabled()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& name = env_.socket;
  // An abstract address is written "@name" and starts with a NUL byte on the
  // wire; its length counts exactly, with no terminator.
  if (name.size() >= sizeof addr.sun_path || (name[0] != '/' && name[0] != '@')) {
    return base::fail("notify socket " + base::quote(name) + ": not an absolute path or abstract address");
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));

  if (!fd_) {
    int fd = openSocket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::sysError("socket", errno));
    fd_.emplace(fd);
  }
  for (;;) {
    // Never wait for the manager: a full queue (a manager that does not read)
    // costs the message, not a daemon blocked where no signal can stop it.
    ssize_t n = sendTo(fd_->get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&addr), len);
    if (n >= 0) return {};
    if (errno != EINTR) return base::fail(base::sysError("sendto " + name, errno));
  }
}

std::string StatusLine(const PollCounts& counts, std::chrono::system_clock::time_point at,
                       std::optional<std::chrono::system_clock::time_point> next) {
  std::string out = "polled " + std::to_string(counts.entries) + (counts.entries == 1 ? " entry" : " entries") + " at ";
  appendClock(out, at);
  out += ": " + std::to_string(counts.updated) + " updated, " + std::to_string(counts.failed) + " failed";
  if (next) {
    out += "; next poll at ";
    appendClock(out, *next);
  }
  return out;
}

std::string ReloadingMessage() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

std::string ReloadFailedLine(std::string_view err, std::string_view pollLine) {
  std::string out = "reload failed: ";
  // One assignment per line in a notification: the error's own line ends
  // must not start new ones.
  bool lineStart = false;
  for (char c : err) {
    if (c == '\n') {
      lineStart = true;
      continue;
    }
    if (lineStart) out += "; ";
    lineStart = false;
    out += c == '\r' ? ' ' : c;
  }
  if (!pollLine.empty()) {
    out += "; ";
    out += pollLine;
  }
  return out;
}

}  // namespace quorvalin::notify
