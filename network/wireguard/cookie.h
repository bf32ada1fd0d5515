// mac1, mac2 and cookie replies, on the side of the peer that receives them.
//
// Every handshake message carries mac1 = MAC(HASH("mac1----" ‖ receiver's
// public key), message before mac1), which lets the receiver drop garbage
// with one cheap hash. A responder under load answers with a cookie reply
// instead of a response; the cookie, decrypted with XAEAD under
// HASH("cookie--" ‖ responder's public key) with our last mac1 as associated
// data, keys mac2 = MAC(cookie, message before mac2) on our next messages
// for kCookieLifetime. This tunnel never sends cookie replies itself (it has
// no rate limiter), so it never checks mac2. Not thread-safe.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "network/wireguard/clock.h"
#include "network/wireguard/crypto.h"

namespace verdanook::network::wireguard {

// mac1 key for messages sent to the holder of `public_key`.
std::array<uint8_t, kHashSize> mac1_key(const PublicKey& public_key);

// Whether `message` (an initiation or response, full length) carries a valid
// mac1 for `key`, compared in constant time.
bool mac1_valid(const std::array<uint8_t, kHashSize>& key, std::span<const uint8_t> message);

class CookieState {
 public:
  explicit CookieState(const PublicKey& peer_public);

  // Writes mac1 and mac2 into an initiation or response (full length) and
  // remembers mac1 for the cookie reply that may answer it.
  void add_macs(std::span<uint8_t> message, Instant now);

  // Takes the cookie from a 64-byte reply; false when nothing was sent that
  // it could answer or it does not decrypt.
  bool consume_reply(std::span<const uint8_t> reply, Instant now);

 private:
  std::array<uint8_t, kHashSize> mac1_key_;
  SymmetricKey cookie_key_;
  std::optional<std::array<uint8_t, kMacSize>> last_mac1_;
  Secret<kCookieSize> cookie_;
  std::optional<Instant> cookie_time_;
};

}  // namespace verdanook::network::wireguard
