// What the daemon's libraries build on first use and keep for good.
#pragma once

namespace quorvalin::agent {

// Has libcrypto load its provider and SHA-256 (the digest of every file
// written or checked) and the current user be looked up and kept, as the
// first poll would. A long-running loop calls it before that poll: made at
// start-up, these tens of kB lie next to the configuration; made in the
// poll, they land one by one in the space its transfers have just freed,
// and each keeps a page of it in use for as long as the process runs.
void settleFirstUseState();

}  // namespace quorvalin::agent
