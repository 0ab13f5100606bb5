#include "internal/testing/tlsfake/tlsfake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvalin::tlsfake {

struct Server::Impl {
  Impl(X509* cert, EVP_PKEY* key) : srv(cert, key) {}
  httplib::SSLServer srv;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::pair<X509*, EVP_PKEY*>> byName;
  std::vector<std::string> names;

  // The server-name callback: picks the certificate of the name sent.
  static int onServerName(SSL* ssl, int*, void* arg) {
    Impl* self = static_cast<Impl*>(arg);
    const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mu);
    self->names.emplace_back(sent != nullptr ? sent : "");
    if (sent == nullptr) return SSL_TLSEXT_ERR_OK;
    auto it = self->byName.find(sent);
    if (it != self->byName.end() &&
        (SSL_use_certificate(ssl, it->second.first) != 1 || SSL_use_PrivateKey(ssl, it->second.second) != 1)) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  }
};

Server::Server(X509* cert, EVP_PKEY* key, int port) : impl_(std::make_unique<Impl>(cert, key)) {
  SSL_CTX_set_tlsext_servername_callback(impl_->srv.ssl_context(), Impl::onServerName);
  SSL_CTX_set_tlsext_servername_arg(impl_->srv.ssl_context(), impl_.get());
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

void Server::ServeForName(const std::string& serverName, X509* cert, EVP_PKEY* key) {
  std::lock_guard lock(impl_->mu);
  impl_->byName[serverName] = {cert, key};
}

std::vector<std::string> Server::ServerNames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->names;
}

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
