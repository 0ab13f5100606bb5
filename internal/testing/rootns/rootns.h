// Tests of what the daemon does only as root (the configuration loader's
// refusal of files another user could change, say), for a suite run by a user
// that is not root.
//
// Such a test starts with QUORVALIN_TEST_AS_ROOT(). As root it simply runs. As
// any other user it runs again in a child process that is root of a new user
// namespace: the test binary with only this test selected, started through
// unshare(1) and chroot(8) into a root folder of its own, since the host's
// folders belong to real root, which the namespace shows as an unknown owner
// (uid 65534) that the loader refuses. The host's top-level folders are bound
// in, all but /tmp, which is a fresh one. The child's failures are the test's.
// Where no user namespace can be made, the test is skipped with a loud
// "NOT TESTED" reason, never passed in silence.
#pragma once

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

namespace quorvalin::rootns {

enum class Outcome {
  runHere,      // root already: run the test's body
  ranAsRoot,    // the body ran in the namespace; its result is reported
  unavailable,  // no namespace could be made; the reason says why
};

// See above; `reason` is set for unavailable.
Outcome AsRoot(std::string& reason);

// Whether a file may be given to uid here. In the namespace only root itself
// is mapped, so rows that need a second user are left out there: the test
// prints "NOT TESTED: ..." for each such row, which the parent passes on.
bool CanGiveTo(uid_t uid);

}  // namespace quorvalin::rootns

#define QUORVALIN_TEST_AS_ROOT()                                                \
  do {                                                                          \
    std::string qvlRootnsReason;                                                \
    switch (::quorvalin::rootns::AsRoot(qvlRootnsReason)) {                     \
      case ::quorvalin::rootns::Outcome::runHere:                               \
        break;                                                                  \
      case ::quorvalin::rootns::Outcome::ranAsRoot:                             \
        return;                                                                 \
      case ::quorvalin::rootns::Outcome::unavailable:                           \
        GTEST_SKIP() << "NOT TESTED: needs root, " << qvlRootnsReason;          \
    }                                                                           \
  } while (false)
