// Decoding of the certificate service's JSON answers into their records.
#pragma once

#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/base/error.h"

namespace quorvalin::api {

// Deepest nesting of arrays and objects a body may have, ignored members included.
inline constexpr int kMaxJSONDepth = 1000;

// Decode the first JSON value of body into out; only JSON white space may follow
// it. Member names match exactly or, failing that, without regard to case;
// unknown members are ignored; null leaves a field empty, false or absent; any
// other JSON type than the field's fails. A failure after the first value reads
// "trailing data: <reason>". On failure out is left empty.
[[nodiscard]] base::Status decodeSummaries(std::string_view body, std::vector<CertSummary>& out);
[[nodiscard]] base::Status decodeDetail(std::string_view body, CertDetail& out);

}  // namespace quorvalin::api
