/*
 * Blocks SIGPIPE on the calling thread, either for good or for one scope. The scoped form records
 * whether a SIGPIPE was already pending. On exit it consumes only one its own writes raised, then
 * restores the earlier mask.
 */
#include "common/sigpipe.h"

#include <pthread.h>

#include <ctime>

namespace verdanook::common {
namespace {

sigset_t sigpipe_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

void block_sigpipe_on_this_thread() {
  const sigset_t set = sigpipe_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  const sigset_t set = sigpipe_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  was_pending_ = sigpipe_pending();
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!was_pending_ && sigpipe_pending()) {
    const sigset_t set = sigpipe_set();
    const timespec zero{0, 0};
    // A zero timeout takes a pending SIGPIPE without waiting. This must come before the mask is
    // restored; otherwise unblocking would deliver it.
    sigtimedwait(&set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace verdanook::common
