/*
 * Checks cancellation from both sides: waiters and callbacks registered before Cancel, and those
 * that arrive after it.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace quorvalin::base {
namespace {

TEST(ContextTest, CancelWakesWaitersAndRunsCallbacksOnce) {
  Context ctx;
  EXPECT_FALSE(ctx.Err().has_value());
  std::atomic<int> calls{0};
  CancelCallback cb(ctx, [&] { calls++; });
  // The waiter may start before or after Cancel; Wait tests the flag before blocking, so join
  // returns either way.
  std::thread waiter([&] { ctx.Wait(); });
  ctx.Cancel();
  ctx.Cancel();
  waiter.join();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->text(), "context canceled");
  EXPECT_TRUE(is(*ctx.Err(), Code::kCanceled));
}

TEST(ContextTest, CallbackAfterCancelRunsAtOnceAndWaitTimesOut) {
  Context live;
  EXPECT_FALSE(live.WaitFor(std::chrono::milliseconds(1)));
  Context ctx;
  ctx.Cancel();
  bool ran = false;
  ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
  // The hour is never spent, because the flag is tested before the wait begins.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  Context ctx;
  bool ran = false;
  uint64_t id = ctx.OnCancel([&] { ran = true; });
  ctx.RemoveCallback(id);
  ctx.Cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvalin::base
