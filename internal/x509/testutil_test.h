// Certificates and TLS peers for the tests of certificate checks, here and in
// the agent's tests of verified deploys: one CA and the certificates the
// cases are made of, issued once per test binary, and a TLS server on
// 127.0.0.1 serving one of them.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"

#include "internal/testing/tlsfake/tlsfake.h"
#include "tools/certsvc/pki.h"

namespace quorvalin::x509::testutil {

// A CA certificate with the subject, the subject key identifier and the key
// usage of the CA in `caPEM`, under a key of its own: every name and key id
// points at it as the issuer of that CA's certificates, only their signatures
// do not. Throws std::runtime_error when libcrypto fails.
inline std::string forgedIssuerPEM(const std::string& caPEM) {
  struct Free {
    void operator()(X509* c) const { X509_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(BIO* b) const { BIO_free(b); }
  };
  std::unique_ptr<BIO, Free> in(BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size())));
  std::unique_ptr<X509, Free> real(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Free> forged(X509_new());
  if (!real || !key || !forged) throw std::runtime_error("forgedIssuerPEM: libcrypto failed");
  X509_NAME* name = X509_get_subject_name(real.get());
  bool ok = X509_set_version(forged.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(forged.get()), 0x4242) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(forged.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(forged.get()), 30L * 86400) != nullptr &&
            X509_set_subject_name(forged.get(), name) == 1 && X509_set_issuer_name(forged.get(), name) == 1 &&
            X509_set_pubkey(forged.get(), key.get()) == 1;
  for (int nid : {NID_basic_constraints, NID_key_usage, NID_subject_key_identifier}) {
    const int at = X509_get_ext_by_NID(real.get(), nid, -1);
    ok = ok && at >= 0 && X509_add_ext(forged.get(), X509_get_ext(real.get(), at), -1) == 1;
  }
  ok = ok && X509_sign(forged.get(), key.get(), EVP_sha256()) > 0;
  std::unique_ptr<BIO, Free> out(BIO_new(BIO_s_mem()));
  ok = ok && out && PEM_write_bio_X509(out.get(), forged.get()) == 1;
  if (!ok) throw std::runtime_error("forgedIssuerPEM: libcrypto failed");
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

struct PKI {
  certsvc::Authority ca{"verify test CA"};
  certsvc::Authority other{"other CA"};
  // Same name as ca, other key: the names match, the signature does not.
  certsvc::Authority twin{"verify test CA"};
  // Same name and subject key identifier as ca, other key.
  std::string forgedCA = forgedIssuerPEM(ca.caPEM());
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
