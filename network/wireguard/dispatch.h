// Finding the one tunnel a datagram belongs to, without offering it to each.
//
// Responses, cookie replies and transport messages name one of our session
// indices, which the SessionIndexTable maps to its tunnel; a datagram that
// names no live index is refused there, before any DH, so a forged response
// costs one hash lookup. An initiation names no index of ours: its
// encrypted static key says who sent it, and opening it costs one X25519
// with our private key, done once here instead of once per tunnel. Because
// an index belongs to one tunnel and peer keys are unique, the tunnel found
// is the only one that could accept the datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "network/wireguard/cookie.h"
#include "network/wireguard/crypto.h"
#include "network/wireguard/noise.h"
#include "network/wireguard/session_index.h"

namespace verdanook::network::wireguard {

// The tunnel whose live session a response, cookie reply or transport
// message of plausible size names in `indices`; nullopt for an index that
// is not live, an initiation or anything else.
std::optional<uint32_t> receiver_tunnel_index(const SessionIndexTable& indices, std::span<const uint8_t> datagram);

// Whether the datagram is a handshake initiation (type and size).
bool is_initiation(std::span<const uint8_t> datagram);

// Opens initiations addressed to one local key. Not thread-safe.
class InitiationOpener {
 public:
  explicit InitiationOpener(const PrivateKey& local_private);

  // Checks mac1, then decrypts the initiator's static key; nullopt when
  // either fails. Pass the result to the matching tunnel's decapsulate.
  std::optional<OpenedInitiation> open(std::span<const uint8_t> datagram) const;

 private:
  X25519Key local_;
  std::array<uint8_t, kHashSize> mac1_key_;
};

}  // namespace verdanook::network::wireguard
