#include "internal/x509/probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/replace.h"
#include "internal/testing/certfake/certfake.h"
#include "internal/x509/testutil_test.h"
#include "internal/x509/x509.h"

namespace quorvalin::x509 {
namespace {

using testutil::closedAddress;
using testutil::pki;
using testutil::PKI;
using testutil::ProbeTest;
using testutil::TLSServer;
using tlsfake::SilentListener;
using Clock = std::chrono::steady_clock;

// The leaf is the one served for the server name sent: a server with a site
// per name answers a handshake without one with its default.
TEST_F(ProbeTest, ReturnsTheLeafServedForTheServerNameAsDER) {
  const PKI& p = pki();
  TLSServer srv(p.web);
  srv.ServeForName("stranger.example", p.stranger.cert.get(), p.stranger.key.get());
  const std::pair<std::string, const certsvc::Issued*> cases[] = {
      {"", &p.web}, {"web.example", &p.web}, {"stranger.example", &p.stranger}};
  for (const auto& [sni, want] : cases) {
    auto der = probeServedLeaf(ctx, srv.address(), sni, std::chrono::seconds(5));
    ASSERT_TRUE(der.has_value()) << sni << ": " << der.error().text();
    EXPECT_EQ(*der, LeafDER(want->certPEM)) << sni;
    EXPECT_EQ(derSerial(*der), want->serial) << sni;
  }
  EXPECT_EQ(srv.ServerNames(), (std::vector<std::string>{"", "web.example", "stranger.example"}));
}

TEST_F(ProbeTest, NamesTheAddressInItsErrors) {
  const std::string closed = closedAddress();
  auto refused = probeServedLeaf(ctx, closed, "", std::chrono::seconds(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "connect " + closed + ": connection refused");

  // Not TLS at all: a plain HTTP server closes on the ClientHello.
  certfake::Server plain;
  const std::string plainAddr = "127.0.0.1:" + std::to_string(plain.Port());
  auto notTLS = probeServedLeaf(ctx, plainAddr, "", std::chrono::seconds(5));
  ASSERT_FALSE(notTLS.has_value());
  // rfind from position 0 tests for a prefix; the cause after it depends on how the peer ends the
  // connection.
  EXPECT_EQ(notTLS.error().text().rfind("tls handshake with " + plainAddr + ": ", 0), 0u) << notTLS.error().text();
}

TEST_F(ProbeTest, TimeoutAndCancellationEndAHangingHandshake) {
  SilentListener silent;
  auto start = Clock::now();
  auto slow = probeServedLeaf(ctx, silent.address(), "", std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(base::is(slow.error(), base::Code::kDeadlineExceeded)) << slow.error().text();
  // The probe rounds its remaining time up to whole milliseconds, so it cannot give up before the
  // deadline.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  base::Context cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.Cancel();
  });
  auto cut = probeServedLeaf(cancelled, silent.address(), "", std::chrono::seconds(60));
  // Joined before the assertions, since a failing ASSERT returns and destroying a joinable thread
  // ends the process.
  canceller.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::is(cut.error(), base::Code::kCanceled)) << cut.error().text();
}

// A name is looked up within the probe's time-out, and a stop ends the
// lookup at once: a resolver that hangs holds up neither.
TEST_F(ProbeTest, NameLookupIsBoundedAndCutShort) {
  const PKI& p = pki();
  TLSServer srv(p.web);
  // A name, unlike an address literal, goes through lookupAddress on its own thread. If localhost
  // also yields an IPv6 address, a refusal there only moves the probe on to the next address.
  const std::string byName = "localhost:" + std::to_string(srv.port());
  auto found = probeServedLeaf(ctx, byName, "", std::chrono::seconds(5));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(derSerial(*found), p.web.serial);

  // The 5 second sleep exceeds the 4 second bounds below, so a probe that waited for the resolver
  // would fail them. The detached lookup threads can outlast the test, so this function must not
  // capture locals.
  base::Replace hang(lookupAddress, [](const char*, const char*, const addrinfo*, addrinfo**) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return EAI_AGAIN;
  });
  auto start = Clock::now();
  auto slow = probeServedLeaf(ctx, "hanging.example:443", "", std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(base::is(slow.error(), base::Code::kDeadlineExceeded)) << slow.error().text();
  EXPECT_EQ(slow.error().text().rfind("connect hanging.example:443: resolve: ", 0), 0u) << slow.error().text();

  base::Context cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.Cancel();
  });
  start = Clock::now();
  auto cut = probeServedLeaf(cancelled, "hanging.example:443", "", std::chrono::seconds(60));
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::is(cut.error(), base::Code::kCanceled)) << cut.error().text();
}

// A listener on `ip`:`port` whose queue of connections is full: the kernel
// drops further connection requests, so a connect to it neither succeeds nor
// fails until its time runs out.
class FullListener {
 public:
  FullListener(const char* ip, int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &at.sin_addr);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(listen_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(listen_, 0) == 0;
    // One connection fills a queue of length 0; it is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ok_ && ::connect(filler_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listen_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  bool ok() const { return ok_; }

 private:
  int listen_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

// A name with two addresses, the first of which never answers the connect:
// the probe gives it its share of the time-out and reaches the second.
TEST_F(ProbeTest, AnAddressWhoseConnectHangsGivesWayToTheNext) {
  const PKI& p = pki();
  TLSServer srv(p.web);
  FullListener hanging("127.0.0.2", srv.port());
  ASSERT_TRUE(hanging.ok()) << "cannot fill a listener's queue on 127.0.0.2";
  // A connect to the full listener must hang, or the test shows nothing.
  auto alone = probeServedLeaf(ctx, "127.0.0.2:" + std::to_string(srv.port()), "", std::chrono::milliseconds(200));
  ASSERT_FALSE(alone.has_value());
  ASSERT_TRUE(base::is(alone.error(), base::Code::kDeadlineExceeded)) << alone.error().text();

  // The resolver answers the two addresses, hanging one first, as a name
  // with a stale record would.
  base::Replace twoAddresses(lookupAddress, [](const char*, const char* port, const addrinfo* hints, addrinfo** res) {
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* first = nullptr;
    addrinfo* second = nullptr;
    if (int rc = ::getaddrinfo("127.0.0.2", port, &numeric, &first); rc != 0) return rc;
    if (int rc = ::getaddrinfo("127.0.0.1", port, &numeric, &second); rc != 0) {
      ::freeaddrinfo(first);
      return rc;
    }
    addrinfo* tail = first;
    while (tail->ai_next != nullptr) tail = tail->ai_next;
    tail->ai_next = second;
    *res = first;
    return 0;
  });
  const std::string byName = "two.test:" + std::to_string(srv.port());
  auto der = probeServedLeaf(ctx, byName, "", std::chrono::seconds(2));
  ASSERT_TRUE(der.has_value()) << der.error().text();
  EXPECT_EQ(derSerial(*der), p.web.serial);
}

// The served leaf is compared with the written certificate's DER: text that
// holds no certificate gives none, and bytes that are no certificate no serial.
TEST(LeafDER, EmptyWithoutACertificate) {
  const PKI& p = pki();
  // The key block in front is passed over and the first certificate taken, not the CA's behind it.
  EXPECT_EQ(derSerial(LeafDER(p.web.keyPEM + p.web.certPEM + p.ca.caPEM())), p.web.serial);
  for (const std::string& text : {std::string(), std::string("junk"), p.web.keyPEM}) {
    EXPECT_EQ(LeafDER(text), "") << text;
  }
  EXPECT_EQ(derSerial("junk"), "");
}

}  // namespace
}  // namespace quorvalin::x509
