#include "internal/agent/ticks.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/replace.h"

namespace quorvalin::agent {
namespace {

// A clock that stands still until a wait moves it to the wait's deadline;
// every deadline waited for is kept in `waits`.
class TickGridTest : public ::testing::Test {
 protected:
  ClockTime now = ClockTime{} + std::chrono::hours(1);
  const ClockTime start = now;
  std::vector<ClockTime> waits;
  base::Replace<decltype(clockOps.now)> nowGuard{clockOps.now, [this] { return now; }};
  base::Replace<decltype(clockOps.waitUntil)> waitGuard{clockOps.waitUntil,
                                                        [this](const base::Context&, ClockTime deadline) {
                                                          waits.push_back(deadline);
                                                          now = deadline;
                                                          return false;
                                                        }};
};

TEST_F(TickGridTest, FiresOnTheGridAndHoldsOneTick) {
  using std::chrono::seconds;
  base::Context ctx;
  TickSource ticks(start, seconds(60));

  ASSERT_TRUE(ticks.wait(ctx));  // waits for 60s
  now = start + seconds(60 + 59);
  ASSERT_TRUE(ticks.wait(ctx));  // waits for 120s
  now = start + seconds(300);    // on a grid point, with three ticks due
  ASSERT_TRUE(ticks.wait(ctx));  // the one held tick, at once
  ASSERT_TRUE(ticks.wait(ctx));  // then 360s
  EXPECT_EQ(waits, (std::vector<ClockTime>{start + seconds(60), start + seconds(120), start + seconds(360)}));

  ctx.Cancel();
  now = start + seconds(1000);  // a tick is due, but the context has ended
  EXPECT_FALSE(ticks.wait(ctx));
}

TEST_F(TickGridTest, AnOffsetShiftsTheWholeGrid) {
  using std::chrono::seconds;
  base::Context ctx;
  TickSource ticks(start, seconds(60), seconds(45));
  EXPECT_EQ(ticks.next(), start + seconds(105));

  ASSERT_TRUE(ticks.wait(ctx));  // waits for 105s
  EXPECT_EQ(ticks.next(), start + seconds(165));
  now = start + seconds(300);    // 285s was due: the held tick, at once
  ASSERT_TRUE(ticks.wait(ctx));
  EXPECT_EQ(ticks.next(), start + seconds(345));
  ASSERT_TRUE(ticks.wait(ctx));
  EXPECT_EQ(waits, (std::vector<ClockTime>{start + seconds(105), start + seconds(345)}));

  // An offset beyond the clock's range waits for ever rather than wrapping.
  TickSource far(start, seconds(60), std::chrono::nanoseconds::max());
  EXPECT_EQ(far.next(), ClockTime::max());
}

TEST(TickSourceTest, AnIntervalBeyondTheClockWaitsInsteadOfWrapping) {
  // A poll interval of nearly 300 years from a start an hour into the clock
  // lies beyond its range; the next tick must not wrap round into the past.
  ClockTime now = ClockTime{} + std::chrono::hours(1);
  std::vector<ClockTime> waits;
  base::Replace nowGuard(clockOps.now, [&] { return now; });
  base::Replace waitGuard(clockOps.waitUntil, [&](const base::Context& ctx, ClockTime deadline) {
    waits.push_back(deadline);
    ctx.Cancel();
    return true;
  });
  base::Context ctx;
  TickSource ticks(now, std::chrono::nanoseconds::max());
  EXPECT_FALSE(ticks.wait(ctx));
  EXPECT_EQ(waits, std::vector<ClockTime>{ClockTime::max()});
}

}  // namespace
}  // namespace quorvalin::agent
