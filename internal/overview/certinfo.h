// Reading deployed PEM files with libcrypto: the certificates and keys a file
// holds, the facts of a certificate, whether a key belongs to it, and the order
// of a chain.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::overview {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct EVPKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyFree>;

// The PEM blocks of a file, decoded, in file order.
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

// What a certificate says about itself.
struct CertFacts {
  std::string serial;   // hexadecimal as `openssl x509 -serial` prints it, "0A1B"
  std::string subject;  // RFC 2253, "CN=web,O=example"
  std::string issuer;   // RFC 2253
  int64_t notBefore = 0;  // Unix seconds
  int64_t notAfter = 0;   // Unix seconds
};

[[nodiscard]] base::Result<CertFacts> Facts(const X509* cert);

// True when key is the private key of cert's public key.
[[nodiscard]] bool KeyMatches(const X509* cert, const EVP_PKEY* key);

enum class ChainOrder {
  leafOnly,  // one certificate
  ordered,   // each certificate is issued and signed by the one after it
  unordered, // some certificate is not followed by its issuer
};

// "leaf_only", "ordered" or "unordered".
[[nodiscard]] const char* ChainOrderName(ChainOrder order);

[[nodiscard]] ChainOrder CheckChainOrder(const std::vector<CertPtr>& certs);

// Whether a serial as the certificate service names it (recorded) is the
// certificate's serial: both read as hexadecimal, ignoring letter case, colons
// and leading zeros; a recorded serial of decimal digits only also matches its
// decimal value.
[[nodiscard]] bool SerialMatches(const std::string& certSerial, const std::string& recorded);

}  // namespace quorvalin::overview
