#include "internal/x509/probe.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "internal/base/io.h"
#include "internal/config/types.h"
#include "internal/x509/x509.h"

namespace quorvalin::x509 {

namespace {

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until the deadline, or until the cancel descriptor
// turns readable.
base::Status waitFor(int fd, short events, int cancelFd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::fail(base::deadlineError());
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", errno));
    }
    if (fds[1].revents != 0) return base::fail(base::canceledError());
    if (fds[0].revents != 0) return {};
  }
}

using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One lookup on its own thread. The thread owns a share of it, so a lookup
// given up (time-out, stop) ends on its own whenever the resolver returns.
struct Lookup {
  base::Fd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  int rc = 0;
  AddrList result;
};

// The host's addresses. An address literal is taken as it is; a name is
// looked up on a thread of its own, since getaddrinfo can be neither bounded
// nor cut short, and waited for until the deadline or the cancellation.
base::Result<AddrList> resolve(const config::HostPort& hp, int cancelFd, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string port = std::to_string(hp.port);
  addrinfo* found = nullptr;
  if (::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &found) == 0) return AddrList(found);

  hints.ai_flags = AI_NUMERICSERV;
  auto lookup = std::make_shared<Lookup>();
  if (lookup->done.get() < 0) return base::fail(base::sysError("eventfd", errno));
  try {
    // The thread takes its own copy of the operation: it may outlive this
    // call and any test's replacement of it.
    std::thread([lookup, host = hp.host, port, hints, lookupFn = lookupAddress] {
      addrinfo* res = nullptr;
      lookup->rc = lookupFn(host.c_str(), port.c_str(), &hints, &res);
      lookup->result.reset(res);
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(lookup->done.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(base::sysError("start the lookup", e.code().value()));
  }
  // The eventfd's write orders the thread's results before this read.
  if (auto st = waitFor(lookup->done.get(), POLLIN, cancelFd, deadline); !st) return base::fail(st.error());
  if (lookup->rc != 0) return base::fail(::gai_strerror(lookup->rc));
  return std::move(lookup->result);
}

// The time one address may take to connect when `left` addresses, this one
// among them, share what remains before the deadline: an equal share, so an
// address whose connect hangs leaves time for the ones after it, and the last
// one gets all that is left.
Clock::time_point addressDeadline(Clock::time_point deadline, size_t left) {
  const Clock::time_point now = Clock::now();
  if (left <= 1 || deadline <= now) return deadline;
  return now + (deadline - now) / static_cast<int64_t>(left);
}

// A TCP connection to the first of the host's addresses that takes it,
// non-blocking. An address that refuses or does not answer within its share
// of the time-out gives way to the next; the cause of the last one is
// returned when none takes it.
base::Result<std::unique_ptr<base::Fd>> dial(const config::HostPort& hp, int cancelFd, Clock::time_point deadline) {
  auto resolved = resolve(hp, cancelFd, deadline);
  if (!resolved) return base::fail(base::wrap("resolve", resolved.error()));
  AddrList list = std::move(*resolved);
  size_t left = 0;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) ++left;
  base::Error last("no address");
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next, --left) {
    auto owned = std::make_unique<base::Fd>(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    const base::Fd& fd = *owned;
    if (fd.get() < 0) {
      last = base::sysError("socket", errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = base::sysError("", errno);
        continue;
      }
      if (auto st = waitFor(fd.get(), POLLOUT, cancelFd, addressDeadline(deadline, left)); !st) {
        // A stop ends the probe; a share that ran out passes to the next address.
        if (!base::is(st.error(), base::Code::kDeadlineExceeded) || left <= 1) return base::fail(st.error());
        last = st.error();
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) {
        last = base::sysError("", soErr);
        continue;
      }
    }
    return owned;
  }
  return base::fail(last);
}

base::Result<std::string> handshake(int fd, const std::string& serverName, int cancelFd,
                                    Clock::time_point deadline) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SSLCtxFree> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return base::fail(TakeOpenSSLError());
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(tls.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return base::fail(TakeOpenSSLError());
  if (!serverName.empty() && SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1) {
    return base::fail(TakeOpenSSLError());
  }
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int reason = SSL_get_error(ssl.get(), rc);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      const short events = reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (auto st = waitFor(fd, events, cancelFd, deadline); !st) return base::fail(st.error());
      continue;
    }
    if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return base::fail(errno != 0 ? base::sysError("", errno) : base::Error("connection closed by peer"));
    }
    return base::fail(TakeOpenSSLError());
  }
  CertPtr peer(SSL_get1_peer_certificate(ssl.get()));
  if (!peer) return base::fail("no certificate served");
  std::string der = CertDER(peer.get());
  if (der.empty()) return base::fail("served certificate cannot be encoded");
  // A polite close; the answer does not matter.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return der;
}

base::Result<std::string> servedLeaf(const base::Context& ctx, const std::string& address,
                                     const std::string& serverName, std::chrono::nanoseconds timeout) {
  const auto hp = config::splitHostPort(address);
  if (!hp) return base::fail("connect " + address + ": not host:port");
  const Clock::time_point deadline = Clock::now() + timeout;
  // Cancelling ctx makes the eventfd readable, which every wait watches.
  base::Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (cancel.get() < 0) return base::fail(base::sysError("eventfd", errno));
  const int cancelFd = cancel.get();
  base::CancelCallback onCancel(ctx, [cancelFd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancelFd, &one, sizeof one);
  });
  auto fd = dial(*hp, cancelFd, deadline);
  if (!fd) return base::fail(base::wrap("connect " + address, fd.error()));
  auto der = handshake((*fd)->get(), serverName, cancelFd, deadline);
  if (!der) return base::fail(base::wrap("tls handshake with " + address, der.error()));
  return der;
}

}  // namespace

std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&,
                                        std::chrono::nanoseconds)>
    probeServedLeaf = servedLeaf;

std::function<int(const char*, const char*, const addrinfo*, addrinfo**)> lookupAddress = ::getaddrinfo;

}  // namespace quorvalin::x509
