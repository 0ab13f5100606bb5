// The signal subscription of run.h: SIGINT and SIGTERM cancel the context,
// SIGHUP asks for a reload.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "cmd/quorvalin/run.h"

namespace quorvalin::cmd {
namespace {

sigset_t subscribedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

struct SignalSubscription::Impl {
  sigset_t oldMask;
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  struct sigaction oldHup {};
  std::atomic<bool> stopping{false};
  std::thread watcher;
  bool released = false;
};

SignalSubscription::SignalSubscription(const base::Context& ctx, std::function<void()> onHangup)
    : impl_(std::make_unique<Impl>()) {
  sigset_t set = subscribedSignals();
  sigaction(SIGINT, nullptr, &impl_->oldInt);
  sigaction(SIGTERM, nullptr, &impl_->oldTerm);
  sigaction(SIGHUP, nullptr, &impl_->oldHup);
  // Blocked here, before the watcher or any other thread exists, so every
  // thread started later inherits the mask and the signals can only be taken
  // by the watcher's sigwait.
  pthread_sigmask(SIG_BLOCK, &set, &impl_->oldMask);
  Impl* impl = impl_.get();
  impl_->watcher = std::thread([impl, &ctx, set, onHangup = std::move(onHangup)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (impl->stopping.load()) return;
      // Never a stop: without a taker it is absorbed.
      if (sig == SIGHUP) {
        if (onHangup) onHangup();
        continue;
      }
      // The first signal cancels; later ones land here too and are absorbed.
      ctx.Cancel();
    }
  });
}

SignalSubscription::~SignalSubscription() { Release(); }

void SignalSubscription::Release() {
  if (impl_->released) return;
  impl_->released = true;
  impl_->stopping.store(true);
  // A signal aimed at the watcher thread alone wakes its sigwait; with the flag
  // set it leaves instead of cancelling.
  pthread_kill(impl_->watcher.native_handle(), SIGTERM);
  impl_->watcher.join();

  // A signal that arrived after the watcher left is still pending on the
  // process; it belongs to the subscription, so take it now instead of letting
  // it kill the process the moment the mask is lifted.
  sigset_t set = subscribedSignals();
  sigset_t pending;
  struct timespec zero {};
  for (;;) {
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) break;
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM) && !sigismember(&pending, SIGHUP)) break;
    if (sigtimedwait(&set, nullptr, &zero) < 0) break;
  }

  sigaction(SIGINT, &impl_->oldInt, nullptr);
  sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  sigaction(SIGHUP, &impl_->oldHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &impl_->oldMask, nullptr);
}

}  // namespace quorvalin::cmd
