// libcrypto's certificates and keys as owned values, and what the pair check
// (pair.h), the TLS probe (probe.h) and quorvalinctl's certificate reader
// (certinfo.h) all read from them: every certificate and private key a PEM text
// holds, whether a key belongs to a certificate, whether one certificate issued
// another, a certificate's bytes, serial and times.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::x509 {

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

// The DER bytes of the first CERTIFICATE block of a PEM text; empty when there
// is none that decodes.
[[nodiscard]] std::string LeafDER(std::string_view pem);

// True when issuer issued subject: names and key identifiers first, then the
// signature itself.
[[nodiscard]] bool IssuedBy(X509* subject, X509* issuer);

// The certificate's serial in upper-case hexadecimal, two digits a byte, as
// the certificate service names serials and `openssl x509 -serial` prints
// them: "0A1B".
[[nodiscard]] base::Result<std::string> SerialText(const X509* cert);

// The serial of a DER certificate as SerialText gives it; empty when the
// bytes are no certificate.
[[nodiscard]] std::string derSerial(const std::string& der);

// An ASN.1 time in Unix seconds; nothing when it cannot be read.
[[nodiscard]] std::optional<int64_t> UnixTime(const ASN1_TIME* t);

}  // namespace quorvalin::x509
