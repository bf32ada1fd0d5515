/*
 * Routes incoming datagrams to one tunnel. Messages that carry a receiver index have it read at
 * the offset for their type and resolved through the SessionIndexTable. Initiations are screened
 * by type, size and mac1 before the one costly open.
 */
#include "network/wireguard/dispatch.h"

namespace verdanook::network::wireguard {

std::optional<uint32_t> receiver_tunnel_index(const SessionIndexTable& indices, std::span<const uint8_t> datagram) {
  if (datagram.size() < 4) return std::nullopt;
  size_t offset = 0;
  // The whole u32 is compared, so a known type with nonzero reserved bytes falls to default.
  switch (load_le32(datagram.data())) {
    case static_cast<uint32_t>(MessageType::Response):
      if (datagram.size() != kResponseSize) return std::nullopt;
      offset = kResponseReceiverOffset;
      break;
    case static_cast<uint32_t>(MessageType::CookieReply):
      if (datagram.size() != kCookieReplySize) return std::nullopt;
      offset = kCookieReplyReceiverOffset;
      break;
    case static_cast<uint32_t>(MessageType::Transport):
      if (datagram.size() < kKeepaliveSize) return std::nullopt;
      offset = kTransportReceiverOffset;
      break;
    default: return std::nullopt;
  }
  return indices.tunnel_of(load_le32(datagram.data() + offset));
}

bool is_initiation(std::span<const uint8_t> datagram) {
  return datagram.size() == kInitiationSize &&
         load_le32(datagram.data()) == static_cast<uint32_t>(MessageType::Initiation);
}

InitiationOpener::InitiationOpener(const PrivateKey& local_private)
    : local_(local_private), mac1_key_(mac1_key(local_.public_key())) {}

std::optional<OpenedInitiation> InitiationOpener::open(std::span<const uint8_t> datagram) const {
  // is_initiation ensures the 148-byte size before mac1 is read, and a bad mac1 returns before any
  // X25519.
  if (!is_initiation(datagram) || !mac1_valid(mac1_key_, datagram)) return std::nullopt;
  return open_initiation(local_, datagram);
}

}  // namespace verdanook::network::wireguard
