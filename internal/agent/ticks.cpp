// The loop's tick grid.

#include "internal/agent/ticks.h"

#include <algorithm>
#include <cstdint>

namespace quorvalin::agent {

namespace {

// The grid point start + k*period, held at the clock's last instant when it lies
// beyond: an interval of centuries must not wrap round to a deadline in the past,
// which would turn the wait into a spin of back-to-back polls.
ClockTime gridPoint(ClockTime start, std::chrono::nanoseconds period, int64_t k) {
  using rep = ClockTime::duration::rep;
  rep offset = 0;
  rep at = 0;
  const rep count = std::chrono::duration_cast<ClockTime::duration>(period).count();
  if (__builtin_mul_overflow(count, k, &offset) ||
      __builtin_add_overflow(start.time_since_epoch().count(), offset, &at)) {
    return ClockTime::max();
  }
  return ClockTime(ClockTime::duration(at));
}

// start + offset, held at the clock's last instant like gridPoint.
ClockTime shifted(ClockTime start, std::chrono::nanoseconds offset) {
  using rep = ClockTime::duration::rep;
  rep at = 0;
  const rep count = std::chrono::duration_cast<ClockTime::duration>(offset).count();
  if (__builtin_add_overflow(start.time_since_epoch().count(), count, &at)) return ClockTime::max();
  return ClockTime(ClockTime::duration(at));
}

}  // namespace

TickSource::TickSource(ClockTime start, std::chrono::nanoseconds period, std::chrono::nanoseconds offset)
    : start_(shifted(start, offset)), period_(period), next_(gridPoint(start_, period, 1)) {}

bool TickSource::wait(const base::Context& ctx, const std::function<void()>& progress,
                      std::chrono::nanoseconds every) {
  for (;;) {
    if (ctx.Done()) return false;
    const ClockTime now = clockOps.now();
    if (now >= next_) {
      // Deliver the one pending tick; the ticks that fell due meanwhile are
      // dropped, and the next one is the first grid point after now.
      const int64_t periodsSinceStart = (now - start_) / period_;
      next_ = gridPoint(start_, period_, periodsSinceStart + 1);
      return true;
    }
    ClockTime until = next_;
    if (progress) {
      progress();
      if (every.count() > 0 && next_ - now > every) until = now + every;
    }
    if (clockOps.waitUntil(ctx, until)) return false;
  }
}

ClockTime TickSource::upcoming() const { return std::max(next_, clockOps.now()); }

}  // namespace quorvalin::agent
