// The receive side's defence against replayed transport messages: a sliding
// bitmap of the last kReplayWindowSize counters behind the greatest one seen
// (a ring of 64-bit words, so sliding forward clears whole words).
//
// A counter is accepted once; counters older than the window, and counters
// at or past kRejectAfterMessages, never are. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>

#include "network/wireguard/messages.h"

namespace verdanook::network::wireguard {

class ReplayWindow {
 public:
  // Whether `counter` would be accepted now; changes nothing. Used before
  // decrypting, so that a forged message cannot move the window.
  bool may_accept(uint64_t counter) const;
  // Accepts `counter` (true) or refuses it as replayed or too old (false).
  // Call only after the message authenticated.
  bool accept(uint64_t counter);

 private:
  uint64_t greatest_ = 0;
  std::array<uint64_t, kReplayWindowWords> bits_{};
};

}  // namespace verdanook::network::wireguard
