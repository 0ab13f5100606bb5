// Network helpers for tests.
#pragma once

namespace quorvalin::netutil {

// A loopback port that nothing listens on: the kernel hands out a free port,
// which is released again at once, so connecting to it is refused. Returns 0
// when no port could be had.
int closedLoopbackPort();

}  // namespace quorvalin::netutil
