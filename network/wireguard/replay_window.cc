/*
 * Tracks seen transport counters as bits in a ring of 64-bit words: counter n lives in word (n >>
 * 6) % kReplayWindowWords at bit n & 63.
 */
#include "network/wireguard/replay_window.h"

namespace verdanook::network::wireguard {

bool ReplayWindow::may_accept(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > greatest_) return true;
  // Exactly one window behind counts as too old; for example, with greatest_ equal to
  // kReplayWindowSize, counter 0 is refused.
  if (greatest_ - counter >= kReplayWindowSize) return false;
  uint64_t word = (counter >> 6) % kReplayWindowWords;
  return (bits_[word] & (uint64_t{1} << (counter & 63))) == 0;
}

bool ReplayWindow::accept(uint64_t counter) {
  if (!may_accept(counter)) return false;
  if (counter > greatest_) {
    uint64_t current = greatest_ >> 6;
    uint64_t target = counter >> 6;
    uint64_t steps = target - current;
    // A jump longer than the ring clears each word once instead of looping over the whole gap.
    if (steps > kReplayWindowWords) steps = kReplayWindowWords;
    for (uint64_t i = 1; i <= steps; ++i) bits_[(current + i) % kReplayWindowWords] = 0;
    greatest_ = counter;
  }
  bits_[(counter >> 6) % kReplayWindowWords] |= uint64_t{1} << (counter & 63);
  return true;
}

}  // namespace verdanook::network::wireguard
