/*
 * Checks how response headers become waiting times, using fixed steady and wall clock values so
 * that no test has to sleep. The table test feeds each response to a fresh RateLimits and measures
 * the resulting window per category through IsLimited. The other tests cover repeated 429 answers
 * and the accepted forms of Retry-After.
 */
#include "internal/sentry/ratelimit.h"

#include <gtest/gtest.h>

#include "internal/sentry/envelope.h"

namespace quorvalin::sentry {
namespace {

using std::chrono::seconds;

const SteadyTime kNow = SteadyTime() + std::chrono::hours(1);
// Wed, 21 Oct 2015 07:28:00 GMT
const std::chrono::system_clock::time_point kWallNow = std::chrono::system_clock::from_time_t(1445412480);

// The window each category ends up limited for, 0 when it is not.
struct Windows {
  int64_t error;
  int64_t logItem;
};

// Steps forward a second at a time until the category is free. As a deadline is exclusive, a 30 s
// limit is first free at s = 30, so the result equals the wait. The cap ends the loop if a limit
// would not run out.
Windows windowsOf(const RateLimits& limits) {
  auto window = [&](std::string_view category) -> int64_t {
    if (!limits.IsLimited(category, kNow)) return 0;
    int64_t s = 0;
    while (limits.IsLimited(category, kNow + seconds(s)) && s < 100000) ++s;
    return s;
  };
  return {window(kCategoryError), window(kCategoryLogItem)};
}

TEST(RateLimits, Responses) {
  struct Case {
    const char* name;
    long status;
    const char* retryAfter;
    const char* header;
    Windows want;
  };
  // In the last row "x" is no number and ":log_item" has an empty seconds field, so just the third
  // entry counts and gives {0, 6}.
  const Case cases[] = {
      {"200 without headers", 200, "", "", {0, 0}},
      {"429 with seconds", 429, "30", "", {30, 30}},
      {"429 with an HTTP date", 429, "Wed, 21 Oct 2015 07:30:00 GMT", "", {120, 120}},
      {"429 with an invalid Retry-After", 429, "soon", "", {60, 60}},
      {"429 without headers", 429, "", "", {60, 60}},
      {"Retry-After ignored without 429", 503, "30", "", {0, 0}},
      {"header on a 200", 200, "", "10:error:organization", {10, 0}},
      {"header wins over Retry-After", 429, "30", "5:log_item:project", {0, 5}},
      {"empty categories mean all", 200, "", "7::organization", {7, 7}},
      {"several categories", 200, "", "8:error;log_item:key", {8, 8}},
      {"several limits", 200, "", "8:error:org, 4:log_item:org", {8, 4}},
      {"fraction rounded up", 200, "", "2.1:error", {3, 0}},
      {"later deadline kept", 200, "", "20:error:org, 3:error:org", {20, 0}},
      {"unknown category ignored", 200, "", "50:transaction;session:org", {0, 0}},
      {"garbage entries skipped", 200, "", "x:error, :log_item, 6:log_item", {0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per row, since deadlines only grow and would carry over into later rows.
    RateLimits limits;
    limits.Update(c.status, c.retryAfter, c.header, kNow, kWallNow);
    Windows got = windowsOf(limits);
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_EQ(got.logItem, c.want.logItem);
  }
}

TEST(RateLimits, EarlierDeadlineNeverShortensALaterOne) {
  RateLimits limits;
  limits.Update(429, "100", "", kNow, kWallNow);
  limits.Update(429, "1", "", kNow, kWallNow);
  // The second answer asks for 1 s, yet the first deadline holds: second 99 is the last one
  // limited and second 100 is free.
  EXPECT_TRUE(limits.IsLimited(kCategoryError, kNow + seconds(99)));
  EXPECT_FALSE(limits.IsLimited(kCategoryError, kNow + seconds(100)));
}

TEST(ParseRetryAfter, Forms) {
  EXPECT_EQ(parseRetryAfter("0", kWallNow), seconds(0));
  EXPECT_EQ(parseRetryAfter(" 45 ", kWallNow), seconds(45));
  // kWallNow is 07:28:00, so this date lies nine seconds ahead.
  EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:09 GMT", kWallNow), seconds(9));
  // A date in the past asks for no wait.
  EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:00:00 GMT", kWallNow), seconds(0));
  EXPECT_EQ(parseRetryAfter("", kWallNow), std::nullopt);
  EXPECT_EQ(parseRetryAfter("-5", kWallNow), std::nullopt);
  // Fractions are accepted in the rate limit header but not here; the text then fails as a date
  // too.
  EXPECT_EQ(parseRetryAfter("1.5", kWallNow), std::nullopt);
  EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015", kWallNow), std::nullopt);
}

}  // namespace
}  // namespace quorvalin::sentry
