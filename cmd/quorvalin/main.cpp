#include <malloc.h>

#include "cmd/quorvalin/run.h"

int main(int argc, char** argv) {
  // A large answer's buffers get mappings of their own and go back to the
  // system the moment they are freed. Left to itself, glibc raises this
  // threshold after the first large free, and later answers then grow the heap,
  // which stays at its peak size between polls.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return quorvalin::cmd::mainEntry(argc, argv);
}
