// Peers for tests of the TLS probe: a server on 127.0.0.1 that serves one
// certificate (or one per server name), and a listener that accepts
// connections and never answers.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvalin::tlsfake {

// An HTTPS server on 127.0.0.1 serving `cert` with `key` ("/" answers "ok").
// Listens on a free port, or on `port` when it is not 0; stops when destroyed.
class Server {
 public:
  Server(X509* cert, EVP_PKEY* key, int port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // From now on a handshake that names `serverName` (SNI) is served `cert`
  // with `key` instead, as a server with one site per name does. The
  // certificate and key must outlive the server.
  void ServeForName(const std::string& serverName, X509* cert, EVP_PKEY* key);
  // The server names the handshakes so far sent, in order; "" for none.
  std::vector<std::string> ServerNames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A socket on a free port of 127.0.0.1 that listens and never accepts nor
// answers: connections succeed, handshakes hang.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvalin::tlsfake
