// The platform clocks behind the agent's clock seam.

#include "internal/agent/clock.h"

namespace quorvalin::agent {

ClockOps clockOps{
    [] { return std::chrono::steady_clock::now(); },
    [](const base::Context& ctx, ClockTime deadline) { return ctx.WaitUntil(deadline); },
    [] { return std::chrono::system_clock::now(); },
};

}  // namespace quorvalin::agent
