#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include "cmd/quorvalin/run.h"

int main(int argc, char** argv) {
  // A large answer's buffers get mappings of their own and go back to the
  // system the moment they are freed. Left to itself, glibc raises this
  // threshold after the first large free, and later answers then grow the heap,
  // which stays at its peak size between polls.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // One arena for every thread. The error-reporting threads would otherwise
  // each get an arena of their own, whose touched pages stay with the process
  // between polls (about 300 kB with reporting configured) and which the trim
  // after a poll does not reach. Those threads allocate little and rarely, so
  // sharing the main arena costs nothing noticeable.
  mallopt(M_ARENA_MAX, 1);
  // SIGINT, SIGTERM and SIGHUP stay blocked in every thread until the process
  // ends. While the run lasts its subscription takes them with sigwait; after it is
  // released (the subscription puts back the mask it found, this one) a late
  // signal of a burst stays pending and dies with the process, instead of
  // killing it between "agent stopped" and the exit with its status. Children
  // get an empty mask from the service-manager module.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return quorvalin::cmd::mainEntry(argc, argv);
}
