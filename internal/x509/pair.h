// The pair check: a record's certificate, key and chain parsed with libcrypto
// and refused when they cannot work together or with the name they are
// deployed for. Whether a record is checked at all is the agent's decision.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace quorvalin::x509 {

// The clock skew allowed on a certificate's notBefore, in seconds.
inline constexpr int64_t kNotBeforeSkew = 300;

// Checks a record's PEM texts: the certificate is exactly one certificate; the
// key (when there is one; a missing key is the file builder's to report) is
// one unencrypted private key of the certificate's public key; the certificate
// is valid at `now` (its notBefore less kNotBeforeSkew); the chain, when
// present, starts with the certificate's issuer (name and signature); and the
// certificate covers serverName when one is given (a DNS name, or an IP address
// written as one). The first failing check gives the error, as in "key does not
// match the certificate" or "certificate expired at 2024-05-01T12:00:00Z".
[[nodiscard]] base::Status CheckPair(std::string_view cert, std::string_view key, std::string_view chain,
                                     std::string_view serverName, int64_t now);

}  // namespace quorvalin::x509
