#include "internal/agent/firstuse.h"

#include "internal/agent/ownership.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::agent {

void settleFirstUseState() {
  (void)fsatomic::hexDigest({});
  // The answer, a failure included, is kept for the poll that needs it.
  (void)currentUser();
}

}  // namespace quorvalin::agent
