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

#include "internal/agent/x509.h"
#include "internal/base/error.h"

namespace quorvalin::overview {

// The PEM reader is the agent's own (x509.h), so status reads a file exactly as
// the pair check reads a record.
using agent::CertPtr;
using agent::KeyPtr;
using agent::ParsePEM;
using agent::PEMContents;

// What a certificate says about itself.
struct CertFacts {
  std::string serial;   // hexadecimal as `openssl x509 -serial` prints it, "0A1B"
  std::string subject;  // RFC 2253, "CN=web,O=example"
  std::string issuer;   // RFC 2253
  int64_t notBefore = 0;  // Unix seconds
  int64_t notAfter = 0;   // Unix seconds
};

[[nodiscard]] base::Result<CertFacts> Facts(const X509* cert);

using agent::KeyMatches;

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
