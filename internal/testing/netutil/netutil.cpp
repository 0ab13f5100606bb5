/*
 * Provides loopback endpoints for connection tests: a port with no listener, a TCP relay whose
 * connections can be cut on demand, and a server that accepts connections but never reads or
 * answers. Relay and SilentServer each run one background thread, and share its results with
 * callers under a mutex. Relay wakes its thread through an eventfd after setting a flag;
 * SilentServer ends its thread by shutting down the listening socket. Both destructors join the
 * thread before closing the descriptors it uses.
 */
#include "internal/testing/netutil/netutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quorvalin::netutil {

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket without ever listening. Nothing reserves the port after the return. The result is 0 when
// a socket call fails.
int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Writes all of data to fd; false when the peer is gone.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the test process. A short send moves data forward and goes round again.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The loop thread alone touches pairs, so that needs no lock; mu guards stop, closeRequested and
// accepted.
struct Relay::Impl {
  int serverPort = 0;
  int listenFd = -1;
  int wakeFd = -1;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool closeRequested = false;
  int accepted = 0;
  std::vector<std::pair<int, int>> pairs;  // client side, server side

  void closePair(size_t i) {
    ::close(pairs[i].first);
    ::close(pairs[i].second);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void acceptOne() {
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(serverPort);
    // When the server cannot be reached, the client sees its connection accepted and then closed,
    // and it is not counted.
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    pairs.emplace_back(client, server);
    std::lock_guard lock(mu);
    ++accepted;
  }

  void loop() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // Rebuilt each round: entry 0 is the wake descriptor, 1 the listener, and pair i sits at
      // 2+2i and 3+2i, so pair 1 has entries 4 and 5.
      std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (const auto& [client, server] : pairs) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        // Reading resets the eventfd to zero; otherwise each later poll would return at once.
        uint64_t n = 0;
        (void)!::read(wakeFd, &n, sizeof n);
        std::lock_guard lock(mu);
        if (stop) break;
        if (closeRequested) {
          while (!pairs.empty()) closePair(0);
          closeRequested = false;
          cv.notify_all();
          // Starts a new round because fds still describes the pairs just closed.
          continue;
        }
      }
      // Backwards, so that closing a pair leaves the indexes still to visit.
      for (size_t i = pairs.size(); i-- > 0;) {
        const pollfd& c = fds[2 + 2 * i];
        const pollfd& s = fds[3 + 2 * i];
        bool open = true;
        // Each direction joins the side to read with the opposite socket to write. Once one fails,
        // the other is skipped.
        for (const auto& [from, to] : {std::pair{&c, pairs[i].second}, std::pair{&s, pairs[i].first}}) {
          if (!open || from->revents == 0) continue;
          const ssize_t n = ::recv(from->fd, buf.data(), buf.size(), 0);
          // End of stream, an error or a failed send closes both sides, so a half-closed
          // connection is not kept.
          open = n > 0 && sendAll(to, buf.data(), static_cast<size_t>(n));
        }
        if (!open) closePair(i);
      }
      // Comes last because a pair added earlier would have no entries in fds, and the indexes
      // above would run past its end.
      if (fds[1].revents != 0) acceptOne();
    }
    while (!pairs.empty()) closePair(0);
  }
};

Relay::Relay(int serverPort) : impl_(std::make_unique<Impl>()) {
  impl_->serverPort = serverPort;
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (impl_->listenFd < 0 || impl_->wakeFd < 0 ||
      ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(impl_->listenFd, 16) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptors are closed here.
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
    throw std::runtime_error("netutil: relay cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(a.sin_port);
  // Started last, when the descriptors and the port are set.
  impl_->thread = std::thread([this] { impl_->loop(); });
}

Relay::~Relay() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  const uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
  impl_->thread.join();
  ::close(impl_->listenFd);
  ::close(impl_->wakeFd);
}

int Relay::port() const { return impl_->port; }

void Relay::CloseAll() {
  std::unique_lock lock(impl_->mu);
  impl_->closeRequested = true;
  const uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
  // Waiting releases mu, which the loop needs to see the request. It clears the flag only after
  // closing the pairs, so they are gone on return.
  impl_->cv.wait(lock, [this] { return !impl_->closeRequested; });
}

int Relay::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}


struct SilentServer::Impl {
  int fd = -1;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  // Keeps accepted connections open until destruction, so clients see silence, not a close.
  std::vector<int> conns;
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (m.fd < 0 || ::bind(m.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m.fd, 256) != 0 ||
      ::getsockname(m.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (m.fd >= 0) ::close(m.fd);
    throw std::runtime_error("listen failed");
  }
  m.port = ntohs(addr.sin_port);
  m.thread = std::thread([&m] {
    for (;;) {
      int c = ::accept(m.fd, nullptr, nullptr);
      // Also the way out at destruction, when shutdown makes accept fail.
      if (c < 0) return;
      std::lock_guard lock(m.mu);
      m.conns.push_back(c);
    }
  });
}

SilentServer::~SilentServer() {
  ::shutdown(impl_->fd, SHUT_RDWR);
  // After the join no thread adds to conns, so it is read without the lock below.
  impl_->thread.join();
  ::close(impl_->fd);
  for (int c : impl_->conns) ::close(c);
}

std::string SilentServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

size_t SilentServer::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

bool SilentServer::awaitAccepted(size_t n, std::chrono::milliseconds timeout) const {
  // Polls every 5 ms. A timeout of zero returns false without looking at the count.
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (accepted() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace quorvalin::netutil
