// The loop's tick grid, on the agent's clock (clock.h), which is replaceable so
// the loop's tests run without waiting.
#pragma once

#include <chrono>
#include <functional>

#include "internal/agent/clock.h"
#include "internal/base/context.h"

namespace quorvalin::agent {

// Ticks on the grid start + offset + k*period (k >= 1) and holds at most one
// pending tick: ticks that fall due while the caller is busy are dropped except
// one. The offset is the host's phase (splay.h); 0 keeps the plain grid.
class TickSource {
 public:
  TickSource(ClockTime start, std::chrono::nanoseconds period,
             std::chrono::nanoseconds offset = std::chrono::nanoseconds(0));
  // Waits for the next tick; false when ctx ended first. With `progress`, it
  // is called at the start of the wait and again every `every` (when
  // positive) until the tick; the grid stays as it is.
  bool wait(const base::Context& ctx, const std::function<void()>& progress = {},
            std::chrono::nanoseconds every = {});
  // When the next tick falls due (ClockTime::max() when beyond the clock).
  ClockTime next() const { return next_; }
  // When the next wait delivers its tick: the next grid point, or now when a
  // tick is already due.
  ClockTime upcoming() const;

 private:
  ClockTime start_;
  std::chrono::nanoseconds period_;
  ClockTime next_;
};

}  // namespace quorvalin::agent
