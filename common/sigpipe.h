// SIGPIPE held off the calling thread, so that a write to a pipe or socket
// whose reader has gone fails with EPIPE instead of ending the process.
// Signal masks are per thread: each call acts on the caller's thread alone.
#pragma once

#include <signal.h>

namespace verdanook::common {

// Blocks SIGPIPE on this thread for the rest of its life. A SIGPIPE its
// writes raise stays pending on the thread and is gone with it: for
// threads that end with their work (pumps, workers).
void block_sigpipe_on_this_thread();

// Blocks SIGPIPE on this thread while it lives. On destruction it takes
// back a SIGPIPE raised meanwhile (one already pending before stays) and
// restores the thread's mask: for a thread that goes on after the writes.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace verdanook::common
