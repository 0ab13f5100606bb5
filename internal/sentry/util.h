// Small helpers of the error-reporting client: random ids, timestamps, JSON
// text, gzip and the debug output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvalin::sentry {

// n random bytes as 2n lowercase hex digits (from the system's CSPRNG).
std::string randomHex(size_t bytes);
// A UUID version 4 as 32 lowercase hex digits without dashes.
std::string newEventID();
// 2026-05-05T14:42:29.120Z (UTC, milliseconds).
std::string rfc3339UTC(std::chrono::system_clock::time_point t);
// Seconds since the Unix epoch with a fraction.
double unixSeconds(std::chrono::system_clock::time_point t);
// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string jsonText(const nlohmann::json& value);
// The gzip form of data, or nullopt when zlib fails.
std::optional<std::string> gzipCompress(std::string_view data);
// Writes "[Sentry] <UTC time> <message>" and a line feed to standard error in
// one write. Standard output is never touched.
void debugPrint(std::string_view message);

}  // namespace quorvalin::sentry
