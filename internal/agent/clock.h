// The agent's clocks as one replaceable seam: the loop's steady clock, the wait
// on it, and the calendar. Tests swap a member for a scope with base::Replace
// (`base::Replace guard(clockOps.now, ...)`), so the loop, the waits and the
// times the agent records run on a time of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/base/context.h"

namespace quorvalin::agent {

using ClockTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct ClockOps {
  // The loop's clock: the tick grid, the verify window and the keep-alive.
  std::function<ClockTime()> now;
  // Waits until `now` reaches `deadline` or ctx ends; true when ctx ended.
  std::function<bool(const base::Context& ctx, ClockTime deadline)> waitUntil;
  // The calendar: when a poll started, when a served certificate was probed,
  // and the time a record's validity is checked at.
  std::function<WallTime()> wallNow;
};

extern ClockOps clockOps;

// Whole seconds since the Unix epoch of `t`.
[[nodiscard]] inline int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace quorvalin::agent
