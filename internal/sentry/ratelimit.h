// Rate limits announced by the service: one deadline per category and one for
// all categories.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvalin::sentry {

using SteadyTime = std::chrono::steady_clock::time_point;

// The span a Retry-After value asks for: whole seconds, or an HTTP date
// measured from `now`; nullopt when the value is neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

class RateLimits {
 public:
  // Takes what a response says: X-Sentry-Rate-Limits when present (any status),
  // else for a 429 the Retry-After (60 s when missing or invalid) for all
  // categories. A later deadline never gives way to an earlier one.
  void Update(long status, std::string_view retryAfter, std::string_view rateLimits, SteadyTime now,
              std::chrono::system_clock::time_point wallNow);
  // True while data of this category may not be sent.
  bool IsLimited(std::string_view category, SteadyTime now) const;

  // Applies one X-Sentry-Rate-Limits header value.
  void applyHeader(std::string_view value, SteadyTime now);

 private:
  void extend(const std::string& category, SteadyTime until);

  mutable std::mutex mu_;
  std::map<std::string, SteadyTime, std::less<>> until_;  // "" = all categories
};

}  // namespace quorvalin::sentry
