// Packing the records a long-running loop keeps between polls.
#pragma once

#include "internal/state/state.h"
#include "internal/state/written.h"

namespace quorvalin::state {

// Builds the serials of `st` and all of `written` afresh, equal to what they
// were. A poll allocates their nodes one entry at a time, between its
// answers, file buffers and other temporaries; once those are freed, each
// node keeps a page of the heap in use on its own. Repack copies the records
// aside (into memory mapped for the purpose, outside the heap), frees them,
// returns the blocks the thread's cache holds (base::ReturnCachedBlocks), has
// the C library merge and hand back the free pages, and builds them again:
// the new nodes take the first fitting free space one after another.
void Repack(State& st, Written& written);

}  // namespace quorvalin::state
