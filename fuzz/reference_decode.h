// The reference the api_decode target compares the answer decoder with.
#pragma once

#include <string_view>
#include <vector>

#include "internal/api/decode.h"

namespace quorvalin::fuzz::reference {

// Same contract as api::decodeSummaries and api::decodeDetail.
[[nodiscard]] base::Status decodeSummaries(std::string_view body, std::vector<api::CertSummary>& out);
[[nodiscard]] base::Status decodeDetail(std::string_view body, api::CertDetail& out);

}  // namespace quorvalin::fuzz::reference
