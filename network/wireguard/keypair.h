// The transport sessions of one tunnel: previous, current and next.
//
// A session the initiator derives becomes current at once. A session the
// responder derives waits in next until the first transport message on it
// arrives, which proves the initiator has it too; only then may the
// responder send on it. The one that current replaces stays as previous, so
// packets still in flight on it decrypt. Each session holds its local
// index, which stays live in the dispatcher's table until the session is
// dropped. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "network/wireguard/clock.h"
#include "network/wireguard/crypto.h"
#include "network/wireguard/noise.h"
#include "network/wireguard/replay_window.h"
#include "network/wireguard/session_index.h"

namespace verdanook::network::wireguard {

struct Keypair {
  // `held` keeps keys.local_index live.
  Keypair(const SessionKeys& keys, Instant now, SessionIndex held);

  SessionIndex live_index;
  uint32_t local_index;
  uint32_t remote_index;
  bool initiator;
  Instant created;
  AeadContext sender;
  AeadContext receiver;
  uint64_t send_counter = 0;
  ReplayWindow replay;

  bool expired(Instant now) const { return now - created >= kRejectAfterTime; }
  bool can_send(Instant now) const { return !expired(now) && send_counter < kRejectAfterMessages; }
};

class Keypairs {
 public:
  // Installs a freshly derived session as current (initiator) or next;
  // `held` keeps its local index live while the session is kept.
  void install(const SessionKeys& keys, Instant now, SessionIndex held);
  // The session with this local index, or null.
  Keypair* find(uint32_t local_index);
  // Promotes next to current when `used` is next; true when it was.
  bool confirm(const Keypair* used);

  Keypair* current() { return current_.get(); }
  const Keypair* current() const { return current_.get(); }
  Keypair* next() { return next_.get(); }
  void clear();

 private:
  std::unique_ptr<Keypair> previous_;
  std::unique_ptr<Keypair> current_;
  std::unique_ptr<Keypair> next_;
};

}  // namespace verdanook::network::wireguard
