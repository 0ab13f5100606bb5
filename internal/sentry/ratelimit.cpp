/*
 * Turns the throttling headers of a response into deadlines on the steady clock and tells whether
 * a category is still held back. Update picks the source: a non-blank rate limit header goes to
 * applyHeader, otherwise a 429 goes through parseRetryAfter, and both paths store their result
 * with extend. IsLimited then checks the shared entry under the empty key as well as the
 * category's own. Callers pass in the current time, so no clock is read here.
 */
#include "internal/sentry/ratelimit.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

#include "internal/base/text.h"
#include "internal/sentry/envelope.h"

namespace quorvalin::sentry {

namespace {

constexpr std::chrono::seconds kDefaultRetry{60};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // Without a further separator pos is npos, and the oversized count makes substr run to the
    // end. An empty input therefore still yields one empty part, which is why applyHeader can read
    // fields[0] unchecked.
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Seconds as an integer or a decimal fraction, rounded up; nullopt otherwise.
std::optional<std::chrono::seconds> parseSeconds(std::string_view text) {
  // Keeps out forms strtod would accept: signs, exponents, hex, "inf" and "nan".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // The end check refuses "1.2.3", where strtod stops at the second dot.
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v < 0 || v > 1e9) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(std::ceil(v)));
}

}  // namespace

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  // Whole seconds. A number beyond the range goes on to the date reader,
  // which refuses it too.
  if (auto secs = base::ParseUnsigned(value, std::numeric_limits<int64_t>::max())) {
    return std::chrono::seconds(static_cast<int64_t>(*secs));
  }
  // An HTTP date, "Wed, 21 Oct 2015 07:28:00 GMT".
  std::tm tm{};
  std::string copy(value);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local zone.
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  // Rounds up so that a part of a second is waited out too: 1.2 s becomes 2 s.
  auto delta = std::chrono::ceil<std::chrono::seconds>(when - now);
  return delta.count() < 0 ? std::chrono::seconds(0) : delta;
}

// Callers must hold mu_, which is not recursive, so this does not lock it.
void RateLimits::extend(const std::string& category, SteadyTime until) {
  auto it = until_.find(category);
  if (it == until_.end()) {
    until_.emplace(category, until);
  } else if (until > it->second) {
    it->second = until;
  }
}

void RateLimits::applyHeader(std::string_view value, SteadyTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string_view limit : split(value, ',')) {
    limit = trim(limit);
    if (limit.empty()) continue;
    std::vector<std::string_view> fields = split(limit, ':');
    std::optional<std::chrono::seconds> retry = parseSeconds(fields[0]);
    if (!retry) continue;
    SteadyTime until = now + *retry;
    // "7" and "7::organization" both leave this empty and so limit all categories.
    std::string_view categories = fields.size() > 1 ? fields[1] : std::string_view();
    if (categories.empty()) {
      extend("", until);
      continue;
    }
    for (std::string_view category : split(categories, ';')) {
      // Categories this client never sends are ignored.
      if (category == kCategoryError || category == kCategoryLogItem) extend(std::string(category), until);
    }
  }
}

void RateLimits::Update(long status, std::string_view retryAfter, std::string_view rateLimits, SteadyTime now,
                        std::chrono::system_clock::time_point wallNow) {
  if (!trim(rateLimits).empty()) {
    applyHeader(rateLimits, now);
    return;
  }
  if (status != 429) return;
  std::chrono::seconds wait = parseRetryAfter(retryAfter, wallNow).value_or(kDefaultRetry);
  std::lock_guard<std::mutex> lock(mu_);
  extend("", now + wait);
}

bool RateLimits::IsLimited(std::string_view category, SteadyTime now) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string_view key : {std::string_view(), category}) {
    // The transparent comparator of until_ allows this lookup without building a string. The
    // deadline itself is already free, and expired entries can stay because at most three keys are
    // ever stored.
    auto it = until_.find(key);
    if (it != until_.end() && now < it->second) return true;
  }
  return false;
}

}  // namespace quorvalin::sentry
