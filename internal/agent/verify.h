// The pair check of `verify.pair`: a record is parsed with libcrypto and
// refused, before any file is prepared, when its certificate and key cannot
// work together or with the chain and name it is deployed for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/base/error.h"
#include "internal/config/types.h"

namespace quorvalin::agent {

// The clock of the validity check, in Unix seconds.
extern std::function<int64_t()> verifyClockNow;

// The clock skew allowed on a certificate's notBefore, in seconds.
inline constexpr int64_t kNotBeforeSkew = 300;

// Checks a record: the certificate is exactly one certificate; the key (when
// the record has one; a missing key is the file builder's to report) is one
// unencrypted private key of the certificate's public key; the certificate is
// valid at `now` (its notBefore less kNotBeforeSkew); the chain, when present,
// starts with the certificate's issuer (name and signature); and the
// certificate covers serverName when one is given (a DNS name, or an IP address
// written as one). The first failing check gives the error, as in "key does not
// match the certificate" or "certificate expired at 2024-05-01T12:00:00Z".
[[nodiscard]] base::Status CheckPair(const api::CertDetail& rec, std::string_view serverName, int64_t now);

// The pair check of an entry whose `verify.pair` is on, nothing otherwise; the
// error reads "verify certificate NAME/SERIAL: CAUSE".
[[nodiscard]] base::Status verifyRecord(const config::SSLConfig& entry, const std::string& serial,
                                        const api::CertDetail& rec);

}  // namespace quorvalin::agent
