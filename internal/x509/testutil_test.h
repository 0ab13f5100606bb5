// Certificates and TLS peers for the tests of certificate checks, here and in
// the agent's tests of verified deploys: one CA and the certificates the
// cases are made of, issued once per test binary, and a TLS server on
// 127.0.0.1 serving one of them.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"

#include "internal/testing/tlsfake/tlsfake.h"
#include "tools/certsvc/pki.h"

namespace quorvalin::x509::testutil {

struct PKI {
  certsvc::Authority ca{"verify test CA"};
  certsvc::Authority other{"other CA"};
  // Same name as ca, other key: the names match, the signature does not.
  certsvc::Authority twin{"verify test CA"};
  certsvc::Issued web = ca.Issue(leaf("web.example", {"web.example", "*.apps.example"}, {"127.0.0.1"}));
  certsvc::Issued stranger = ca.Issue(leaf("stranger", {"stranger.example"}));
  certsvc::Issued expired = ca.Issue(leaf("old", {"web.example"}, {}, -1, -2));
  certsvc::Issued future = ca.Issue(leaf("new", {"web.example"}, {}, 30, 2));
  // stranger's serial, subject and key under other bytes: re-issued by its own
  // CA, and by another one.
  certsvc::Issued strangerReissued = ca.Reissue(stranger);
  certsvc::Issued strangerElsewhere = other.Reissue(stranger);

  static certsvc::LeafRequest leaf(std::string cn, std::vector<std::string> dns, std::vector<std::string> ips = {},
                                   int days = 90, int notBeforeDays = 0) {
    certsvc::LeafRequest r;
    r.commonName = std::move(cn);
    r.dnsNames = std::move(dns);
    r.ipAddresses = std::move(ips);
    r.days = days;
    r.notBeforeDays = notBeforeDays;
    return r;
  }
};

// Making keys is the slow part: one PKI per test binary.
inline const PKI& pki() {
  static const PKI* p = new PKI;
  return *p;
}

// A TLS server on 127.0.0.1 serving one of the test PKI's certificates.
struct TLSServer : tlsfake::Server {
  explicit TLSServer(const certsvc::Issued& leaf, int port = 0)
      : tlsfake::Server(leaf.cert.get(), leaf.key.get(), port) {}
};

// A port on 127.0.0.1 that nothing listens on.
inline std::string closedAddress() {
  tlsfake::SilentListener l;
  return l.address();  // closed again when l goes
}

// Tests that talk TLS: a peer that closes early must not end the test binary
// with SIGPIPE.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { oldPipe_ = ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, oldPipe_); }
  base::Context ctx;

 private:
  sighandler_t oldPipe_ = SIG_DFL;
};

}  // namespace quorvalin::x509::testutil
