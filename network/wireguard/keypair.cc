/*
 * Keeps up to three sessions per tunnel in owning slots and moves them between slots as handshakes
 * finish and are confirmed. Dropping a slot's Keypair also destroys the SessionIndex it holds.
 */
#include "network/wireguard/keypair.h"

#include <utility>

namespace verdanook::network::wireguard {

Keypair::Keypair(const SessionKeys& keys, Instant now, SessionIndex held)
    : live_index(std::move(held)),
      local_index(keys.local_index),
      remote_index(keys.remote_index),
      initiator(keys.initiator),
      created(now),
      sender(keys.send, true),
      receiver(keys.receive, false) {}

void Keypairs::install(const SessionKeys& keys, Instant now, SessionIndex held) {
  auto fresh = std::make_unique<Keypair>(keys, now, std::move(held));
  if (keys.initiator) {
    // An unconfirmed next (from an initiation that crossed ours) stays
    // usable for receiving, as previous.
    previous_ = next_ ? std::move(next_) : std::move(current_);
    // If next existed, the old current is dropped here; otherwise the old current becomes
    // previous. Either way the old previous is dropped.
    current_ = std::move(fresh);
  } else {
    // A later responder session replaces any unconfirmed next, dropping it.
    next_ = std::move(fresh);
  }
}

Keypair* Keypairs::find(uint32_t local_index) {
  for (auto* k : {current_.get(), next_.get(), previous_.get()}) {
    if (k != nullptr && k->local_index == local_index) return k;
  }
  return nullptr;
}

bool Keypairs::confirm(const Keypair* used) {
  // Only a message on next promotes it; a message on current or previous changes nothing.
  if (used == nullptr || used != next_.get()) return false;
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

void Keypairs::clear() {
  previous_.reset();
  current_.reset();
  next_.reset();
}

}  // namespace verdanook::network::wireguard
