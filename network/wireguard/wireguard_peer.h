// WireGuardPeer: the daemon's tunnel to one remote planet.
//
// It wraps one wireguard::Tunnel with the daemon's fixed settings (no
// preshared key, persistent keepalive every 25 s, no rate limiter) and turns
// the tunnel's results into Actions: a datagram for the remote planet, or a
// decrypted envelope from it. Every step works in a fresh 2048-byte buffer
// and copies its result out; plaintext (the buffer, the sealed envelope, a
// Tunnel action's bytes) is wiped once it is no longer needed. Failures come
// back as NetworkError; nothing is printed.
//
// The router hands every peer it makes the same Shared state and keeps it
// across rebuilds (the daemon holds it for its whole life): the session
// index table its dispatcher looks receiver indices up in, and the peers'
// accepted handshake timestamps, so an initiation captured before a rebuild
// cannot be replayed to the rebuilt tunnel. The router finds a datagram's
// peer with receiver_tunnel_index(*shared.session_indices, datagram), which
// gives the index the peer was created with (an initiation goes through an
// InitiationOpener instead; see dispatch.h), and drops a datagram that
// names no live session without offering it to any peer.
//
// Used only from the router's single routing task: no locks, not copyable.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "network/lease.h"
#include "network/network_error.h"
#include "network/wireguard/clock.h"
#include "network/wireguard/endpoint.h"
#include "network/wireguard/noise.h"
#include "network/wireguard/result.h"
#include "network/wireguard/session_index.h"
#include "network/wireguard/timestamp_store.h"
#include "network/wireguard/tunnel.h"

namespace verdanook::network {

// The bytes are wiped when the action is destroyed (a Tunnel action's are
// a decrypted envelope): send or deliver them, then let it go.
struct Action {
  enum class Kind : uint8_t {
    Network,  // a WireGuard datagram for the remote planet
    Tunnel,   // a decrypted IPv6 packet (an envelope) from it
  };
  Kind kind = Kind::Network;
  std::vector<uint8_t> bytes;

  Action() = default;
  Action(Kind k, std::vector<uint8_t> b) : kind(k), bytes(std::move(b)) {}
  Action(const Action&) = default;
  Action(Action&&) noexcept = default;
  Action& operator=(const Action& other);
  Action& operator=(Action&& other) noexcept;
  ~Action();

  bool operator==(const Action&) const = default;
};
using Actions = std::vector<Action>;

class WireGuardPeer {
 public:
  using Key = std::array<uint8_t, 32>;

  // What the peers of one router share; see the top of this file. A member
  // left null gives the peer its own (fine for a peer alone, as in tests).
  struct Shared {
    std::shared_ptr<wireguard::SessionIndexTable> session_indices;
    std::shared_ptr<wireguard::TimestampStore> timestamps;

    // A table and a store, empty, to share from now on.
    static Shared fresh();
  };

  // InvalidConfiguration when `index` is 2^24 or more. `clock` is for tests;
  // null means the system clocks.
  static std::expected<WireGuardPeer, NetworkError> create(const Key& private_key, const Key& peer_public_key,
                                                           uint32_t index,
                                                           std::shared_ptr<const wireguard::Clock> clock = nullptr,
                                                           const Shared& shared = {});

  // The X25519 public key of a 32-byte private key (taken as is: X25519
  // clamps it), as `wg pubkey` gives it.
  static Key public_key(const Key& private_key);

  // Seals `packet` (at least 40 bytes) into an envelope from `source` to
  // `destination` and encrypts it: no action while it waits behind a
  // handshake already sent, else one Network action (the data message, or
  // the initiation it waits for).
  std::expected<Actions, NetworkError> encrypt_routed(std::span<const uint8_t> packet, const ZuziLease& source,
                                                      const ZuziLease& destination);

  // Runs the tunnel's timers: zero or one Network action, or the tunnel's
  // failure (an expired connection, for one).
  std::expected<Actions, NetworkError> tick();

  // A datagram from the remote planet; `source` is its UDP source address,
  // none when it came through the relay. InvalidPacket for fewer than 32 or
  // more than 2048 bytes (the tunnel is not touched). Otherwise the actions
  // in the order produced: after each Network action the tunnel is asked
  // again with an empty datagram until it has nothing more or gives a
  // Tunnel action. Any failure discards the actions collected so far.
  // `opened` is for a dispatcher that already opened this initiation.
  std::expected<Actions, NetworkError> receive(const std::optional<wireguard::IpAddress>& source,
                                               std::span<const uint8_t> datagram,
                                               const wireguard::OpenedInitiation* opened = nullptr);

  // One tunnel result as an action: nothing, a copy of the bytes, or a
  // failure (WireGuard with the tunnel's short name; InvalidPacket for a
  // decrypted IPv4 packet).
  static std::expected<std::optional<Action>, NetworkError> action(const wireguard::TunnelResult& result);

  const wireguard::Tunnel& tunnel() const { return *tunnel_; }

 private:
  explicit WireGuardPeer(std::unique_ptr<wireguard::Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}

  std::unique_ptr<wireguard::Tunnel> tunnel_;
};

}  // namespace verdanook::network
