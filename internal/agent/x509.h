// libcrypto's certificates and keys as owned values, and the PEM reader shared
// by the pair check (verify.h) and quorvalinctl's status: every certificate and
// private key a PEM text holds, and whether a key belongs to a certificate.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::agent {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct EVPKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// The reason of the oldest queued libcrypto error, and the queue emptied.
[[nodiscard]] std::string TakeOpenSSLError();

// The PEM blocks of a text, decoded, in order.
struct PEMContents {
  std::vector<CertPtr> certs;
  std::vector<KeyPtr> keys;
  // Private-key blocks that could not be decoded (an encrypted key, say).
  int unreadableKeys = 0;
};

// Decodes every CERTIFICATE block and every "... PRIVATE KEY" block of data;
// other blocks are passed over. Fails with "no PEM data" when data holds no
// block at all, and with "PEM block N: CAUSE" (N from 1) for a block whose
// base64 or certificate does not decode.
[[nodiscard]] base::Result<PEMContents> ParsePEM(std::string_view data);

// True when key is the private key of cert's public key.
[[nodiscard]] bool KeyMatches(const X509* cert, const EVP_PKEY* key);

// The certificate's DER bytes; empty when it cannot be encoded.
[[nodiscard]] std::string CertDER(const X509* cert);

}  // namespace quorvalin::agent
