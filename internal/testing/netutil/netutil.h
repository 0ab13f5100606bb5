// Network helpers for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace quorvalin::netutil {

// A loopback port that nothing listens on: the kernel hands out a free port,
// which is released again at once, so connecting to it is refused. Returns 0
// when no port could be had.
int closedLoopbackPort();

// A TCP relay on a free port of 127.0.0.1 in front of a server on another
// loopback port: each connection it accepts is carried byte for byte over a
// connection of its own to the server, so TLS passes through unchanged.
// CloseAll closes every connection open at that moment at both ends, as a
// server, or a load balancer in front of it, closes the connections it kept
// alive once they have been idle. Throws std::runtime_error when it cannot
// listen; stops when destroyed.
class Relay {
 public:
  explicit Relay(int serverPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const;
  // Returns once every connection open now is closed.
  void CloseAll();
  // The connections accepted so far.
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A listener on a free port of 127.0.0.1 that accepts every connection and
// never answers: a service that hangs. Counts the connections it took; closes
// them when destroyed. Throws std::runtime_error when it cannot listen.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The connections taken so far.
  size_t accepted() const;
  // Waits until n connections were taken; false after the time-out.
  bool awaitAccepted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvalin::netutil
