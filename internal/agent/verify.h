// When a record is checked: the pair check of an entry whose `verify.pair` is
// on, made before any file is prepared, and the certificate `verify.connect`
// wants served. How certificates are checked is internal/x509's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/api/client.h"
#include "internal/base/error.h"
#include "internal/config/types.h"

namespace quorvalin::agent {

// The pair check (x509::CheckPair) of an entry whose `verify.pair` is on,
// against its `verify.server_name` at the agent's calendar time (clock.h);
// nothing otherwise. The error reads
// "verify certificate NAME/SERIAL: CAUSE".
[[nodiscard]] base::Status verifyRecord(const config::SSLConfig& entry, const std::string& serial,
                                        const api::CertDetail& rec);

// The DER of the record's certificate (its first CERTIFICATE block); empty when
// there is none that decodes.
[[nodiscard]] std::string recordLeafDER(const api::CertDetail& rec);

}  // namespace quorvalin::agent
