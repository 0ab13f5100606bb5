/*
 * Binds a datagram socket at a file path or an abstract address and reads messages from it with a
 * time limit. Next does the waiting and receiving; Drain and Collect call it repeatedly and differ
 * only in when they stop.
 */
#include "internal/testing/notifyrecv/notifyrecv.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorvalin::notifyrecv {

namespace {

std::atomic<int> counter{0};

int boundSocket(const std::string& address) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  // A path counts its terminating NUL. In an abstract name each byte counts, so that NUL is left
  // out: "@ab" becomes a NUL, 'a' and 'b', three bytes.
  socklen_t len = offsetof(sockaddr_un, sun_path) + address.size() + 1;
  if (address[0] == '@') {
    addr.sun_path[0] = '\0';
    len -= 1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::runtime_error("bind " + address + ": " + std::strerror(err));
  }
  return fd;
}

}  // namespace

// Members are initialised in declaration order: the directory, the address inside it, then the
// socket bound there.
Listener::Listener(bool abstract)
    : dir_("qvl-notify-"),
      address_(abstract ? "@quorvalin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)
                        : dir_ / "notify"),
      fd_(boundSocket(address_)) {}

std::optional<std::string> Listener::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return std::nullopt;
  char buf[4096];
  ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (got < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(got));
}

// Each message starts the quiet period anew.
std::vector<std::string> Listener::Drain(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto m = Next(quiet)) out.push_back(std::move(*m));
  return out;
}

std::vector<std::string> Listener::Collect(std::chrono::milliseconds window) {
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    // Rounds down to whole milliseconds, so less than one left ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    if (auto m = Next(left)) out.push_back(std::move(*m));
  }
}

}  // namespace quorvalin::notifyrecv
