#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/quorvalin/run.h"
#include "internal/base/error.h"

namespace quorvalin::cmd {
namespace {

using namespace std::chrono_literals;

bool blockedHere(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

bool pendingHere(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// Waits until no signal `sig` is pending on the process any more, that is the
// watcher has taken it.
bool waitTaken(int sig) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pendingHere(sig)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SignalSubscriptionTest : public testing::TestWithParam<int> {};

TEST_P(SignalSubscriptionTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  const int sig = GetParam();
  const int other = sig == SIGINT ? SIGTERM : SIGINT;
  base::Context ctx;
  {
    SignalSubscription sub(ctx);
    EXPECT_TRUE(blockedHere(SIGINT));
    EXPECT_TRUE(blockedHere(SIGTERM));
    EXPECT_FALSE(ctx.Done());

    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_TRUE(ctx.WaitFor(10s));
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_TRUE(base::is(*ctx.Err(), base::Code::kCanceled));
    EXPECT_EQ(ctx.Err()->text(), "context canceled");

    // Further signals of either kind during shutdown must not end the process.
    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_TRUE(waitTaken(sig));
    ASSERT_EQ(kill(getpid(), other), 0);
    ASSERT_TRUE(waitTaken(other));
  }
  // Released: both signals deliverable again with their earlier (default) action.
  EXPECT_FALSE(blockedHere(SIGINT));
  EXPECT_FALSE(blockedHere(SIGTERM));
  struct sigaction act {};
  sigaction(sig, nullptr, &act);
  EXPECT_EQ(act.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalSubscriptionTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST(SignalSubscription, HangupNeverStops) {
  base::Context ctx;
  std::atomic<int> hangups{0};
  {
    SignalSubscription sub(ctx, [&hangups] { ++hangups; });
    EXPECT_TRUE(blockedHere(SIGHUP));
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_TRUE(waitTaken(SIGHUP));
    for (int i = 0; i < 1000 && hangups.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(hangups.load(), 1);
    EXPECT_FALSE(ctx.Done());
  }
  {
    // Without a taker (once mode) it is absorbed.
    SignalSubscription sub(ctx);
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_TRUE(waitTaken(SIGHUP));
    EXPECT_FALSE(ctx.Done());
  }
  EXPECT_EQ(hangups.load(), 1);
  EXPECT_FALSE(blockedHere(SIGHUP));
  struct sigaction act {};
  sigaction(SIGHUP, nullptr, &act);
  EXPECT_EQ(act.sa_handler, SIG_DFL);
}

TEST(SignalSubscription, ReleaseWithoutSignalLeavesContextLive) {
  // The watcher is woken with a signal of its own on release; that wake-up must
  // not be mistaken for a stop request.
  base::Context ctx;
  SignalSubscription sub(ctx);
  sub.Release();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(blockedHere(SIGTERM));
  sub.Release();  // a second release does nothing
  EXPECT_FALSE(ctx.Done());
}

TEST(SignalSubscription, ReleaseRestoresEarlierMaskAndDisposition) {
  // A process started with SIGINT ignored (a background job of a shell) keeps
  // it ignored, and a mask set before the subscription survives its release.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &saved), 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  base::Context ctx;
  { SignalSubscription sub(ctx); }

  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_TRUE(blockedHere(SIGTERM));
  EXPECT_FALSE(blockedHere(SIGINT));

  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
}  // namespace quorvalin::cmd
