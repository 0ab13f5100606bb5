// Cancellation context shared between the main task, the signal watcher and the
// background tasks of the HTTP and error-reporting clients.
//
// A Context starts live and can be cancelled once; after that Err() is the
// "context canceled" error. Waiters wake at once, and callbacks registered with
// OnCancel run (on the cancelling thread), so blocking work such as a curl
// transfer or a child process can be cut short immediately instead of polled.
// All operations are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/error.h"

namespace quorvalin::base {

class Context {
 public:
  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context; later calls do nothing.
  void Cancel() const;
  // Empty while live, then the cancellation error.
  std::optional<Error> Err() const;
  bool Done() const;

  // Waits until the context is cancelled or `timeout` has passed; returns true
  // when it was cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Waits until the context is cancelled.
  void Wait() const;

  // Registers `fn` to run once when the context is cancelled; runs it at once
  // (on this thread) when it already is. Returns an id for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Unregisters a callback. When the callback is running on another thread at
  // that moment, waits for it to finish, so its captures may be freed afterwards.
  void RemoveCallback(uint64_t id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool canceled_ = false;
  mutable bool running_callbacks_ = false;
  mutable std::thread::id cancelingThread_;
  mutable uint64_t nextId_ = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
};

// Registers a cancellation callback for the life of a scope.
class CancelCallback {
 public:
  CancelCallback(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~CancelCallback() { ctx_.RemoveCallback(id_); }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  const Context& ctx_;
  uint64_t id_;
};

}  // namespace quorvalin::base
