#include "internal/testing/tlsfake/tlsfake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvalin::tlsfake {

struct Server::Impl {
  Impl(X509* cert, EVP_PKEY* key) : srv(cert, key) {}
  httplib::SSLServer srv;
  int port = 0;
  std::thread thread;
};

Server::Server(X509* cert, EVP_PKEY* key, int port) : impl_(std::make_unique<Impl>(cert, key)) {
  impl_->srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  if (port == 0) {
    impl_->port = impl_->srv.bind_to_any_port("127.0.0.1");
  } else if (impl_->srv.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
  }
  if (impl_->port <= 0) throw std::runtime_error("tlsfake: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->srv.listen_after_bind(); });
  while (!impl_->srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Server::~Server() {
  impl_->srv.stop();
  impl_->thread.join();
}

int Server::port() const { return impl_->port; }

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("tlsfake: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace quorvalin::tlsfake
