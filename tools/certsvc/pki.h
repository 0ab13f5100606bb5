// Certificates for the demo certificate service, made with libcrypto: one CA,
// leaf certificates it signs, and PEM texts of both.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvalin::certsvc {

struct EVPKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

// A certificate with its key and their PEM texts.
struct Issued {
  CertPtr cert;
  KeyPtr key;
  std::string serial;    // upper-case hexadecimal, as the service names it
  std::string expires;   // notAfter in RFC 3339, UTC
  std::string certPEM;
  std::string keyPEM;    // PKCS#8, unencrypted
};

// What goes into a leaf certificate.
struct LeafRequest {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool serverAuth = true;
  int days = 90;          // notAfter, in days from now
  int notBeforeDays = 0;  // notBefore, in days from now (less five minutes)
};

// Makes certificates; every failure of libcrypto is thrown as std::runtime_error
// with the library's error text, since the tool cannot go on without them.
class Authority {
 public:
  // A new self-signed CA with a P-256 key.
  explicit Authority(const std::string& commonName);

  Issued Issue(const LeafRequest& req) const;
  // The leaf signed again by this authority under the same serial, subject,
  // extensions and key, with a notAfter one day later: what a certificate
  // re-issued under its serial looks like, by its own CA or by another one.
  Issued Reissue(const Issued& leaf) const;

  const std::string& caPEM() const { return ca_.certPEM; }

 private:
  Issued ca_;
};

}  // namespace quorvalin::certsvc
