/*
 * One mutex guards the flags, the thread id and the callback map, and one condition variable
 * serves both those waiting for cancellation and RemoveCallback. Cancel takes the callbacks out
 * under the lock but runs them without it, so a callback may use the same Context without
 * deadlocking.
 */
#include "internal/base/context.h"

#include <vector>

namespace quorvalin::base {

Context::~Context() = default;

void Context::Cancel() const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (canceled_) return;
    canceled_ = true;
    running_callbacks_ = true;
    cancelingThread_ = std::this_thread::get_id();
    // Emptying the map in the same locked step that sets canceled_ means OnCancel either gets its
    // callback in before the swap or runs it itself.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_callbacks_ = false;
  }
  // This second wake-up is for RemoveCallback; the first released those waiting on canceled_.
  cv_.notify_all();
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!canceled_) return std::nullopt;
  return canceledError();
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return canceled_;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return canceled_; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return canceled_; });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!canceled_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Stored ids start at 1, so removing id 0 erases nothing.
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Already taken by Cancel: wait until it has run so the caller may free what
  // the callback uses.
  if (running_callbacks_ && cancelingThread_ == std::this_thread::get_id()) return;
  // The flag covers the whole batch, so this waits for every callback Cancel took, not just this
  // id.
  cv_.wait(lock, [this] { return !running_callbacks_; });
}

}  // namespace quorvalin::base
