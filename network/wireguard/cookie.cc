/*
 * Writes and checks the two MAC fields at the end of handshake messages, and turns a cookie reply
 * into the key for mac2. add_macs must have run on a message before consume_reply can accept the
 * reply to it, because the reply is decrypted with the mac1 it recorded as associated data.
 */
#include "network/wireguard/cookie.h"

#include <cstring>

namespace verdanook::network::wireguard {
namespace {

// The bytes of the text, without any terminator.
Bytes label(std::string_view text) { return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

}  // namespace

std::array<uint8_t, kHashSize> mac1_key(const PublicKey& public_key) { return hash({label(kLabelMac1), public_key}); }

bool mac1_valid(const std::array<uint8_t, kHashSize>& key, std::span<const uint8_t> message) {
  // mac1 sits 2 * kMacSize from the end with mac2 after it, and the MAC covers everything before
  // mac1.
  size_t offset = message.size() - 2 * kMacSize;
  auto expected = mac(key, message.first(offset));
  return equal_ct(expected, message.subspan(offset, kMacSize));
}

CookieState::CookieState(const PublicKey& peer_public) : mac1_key_(mac1_key(peer_public)) {
  auto k = hash({label(kLabelCookie), peer_public});
  std::memcpy(cookie_key_.data(), k.data(), k.size());
  // The hash is copied into the key type and then wiped.
  wipe(k.data(), k.size());
}

void CookieState::add_macs(std::span<uint8_t> message, Instant now) {
  size_t mac1_at = message.size() - 2 * kMacSize;
  size_t mac2_at = message.size() - kMacSize;
  auto m1 = mac(mac1_key_, message.first(mac1_at));
  std::memcpy(message.data() + mac1_at, m1.data(), kMacSize);
  last_mac1_ = m1;
  // mac2 is keyed only while a cookie is younger than kCookieLifetime; otherwise it is all zeros,
  // the protocol's "no cookie" value.
  if (cookie_time_ && now - *cookie_time_ < kCookieLifetime) {
    auto m2 = mac(cookie_, message.first(mac2_at));
    std::memcpy(message.data() + mac2_at, m2.data(), kMacSize);
  } else {
    std::memset(message.data() + mac2_at, 0, kMacSize);
  }
}

bool CookieState::consume_reply(std::span<const uint8_t> reply, Instant now) {
  // A reply is accepted only when a mac1 is pending and the reply has the exact size, so a second
  // reply to the same message is refused.
  if (!last_mac1_ || reply.size() != kCookieReplySize) return false;
  Secret<kCookieSize> cookie;
  if (!xaead_open(cookie_key_, reply.subspan(kCookieReplyNonceOffset, kXNonceSize),
                  reply.subspan(kCookieReplyCookieOffset, kCookieSize + kTagSize), *last_mac1_, cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookie_time_ = now;
  last_mac1_.reset();  // one cookie per message sent
  return true;
}

}  // namespace verdanook::network::wireguard
