// quorvalinctl's reading of deployed PEM files: the facts of a certificate,
// the order of a chain, and whether a recorded serial names a certificate.
// The PEM reader and the key check are x509.h's, so a file is read exactly as
// the pair check reads a record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/x509/x509.h"

namespace quorvalin::x509 {

// What a certificate says about itself.
struct CertFacts {
  std::string serial;   // hexadecimal as `openssl x509 -serial` prints it, "0A1B"
  std::string subject;  // RFC 2253, "CN=web,O=example"
  std::string issuer;   // RFC 2253
  int64_t notBefore = 0;  // Unix seconds
  int64_t notAfter = 0;   // Unix seconds
};

[[nodiscard]] base::Result<CertFacts> Facts(const X509* cert);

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

}  // namespace quorvalin::x509
