/*
 * Derives a moon's address and MAC from SHA-256 over its session UUID bytes, and converts between
 * moon Ethernet frames and the IPv6 packets inside them. decode_frame checks a frame against the
 * sending session's MAC and the IPv6 fields and borrows the packet. encode_frame builds the
 * Ethernet header from both sessions' MACs.
 */
#include "network/packet.h"

#include <algorithm>

#include "common/sha256.h"

namespace verdanook::network {
namespace {

uint16_t read_u16(std::span<const uint8_t> bytes, size_t offset) {
  // The byte is promoted to int before the shift; decode_frame checks the size before calling
  // this.
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

MacAddress mac_from(const common::Sha256Digest& digest) {
  MacAddress mac;
  mac[0] = kZuziMacFirstByte;
  // The first byte is fixed, and the rest are the leading kMacSize - 1 digest bytes.
  std::copy_n(digest.begin(), kMacSize - 1, mac.begin() + 1);
  return mac;
}

common::Sha256Digest session_digest(const common::Uuid& session) { return common::sha256(session.bytes()); }

}  // namespace

Address zuzi_address(const common::Uuid& session) {
  const common::Sha256Digest digest = session_digest(session);
  Address address;
  std::copy(kZuziPrefix.begin(), kZuziPrefix.end(), address.begin());
  // The bytes after the prefix are the leading digest bytes, so address and MAC start from the
  // same digest bytes.
  std::copy_n(digest.begin(), kAddressSize - kZuziPrefix.size(), address.begin() + kZuziPrefix.size());
  return address;
}

MacAddress zuzi_mac(const common::Uuid& session) { return mac_from(session_digest(session)); }

std::optional<RoutedPacket> decode_frame(std::span<const uint8_t> frame, const common::Uuid& session) {
  const size_t length = frame.size();
  // The size bounds come first so the fixed-offset reads below are in range; 54 is a 14-byte
  // Ethernet header plus a 40-byte IPv6 header.
  if (length < kMinFrameSize || length > kMaxFrameSize) return std::nullopt;
  if (!std::equal(kEtherTypeIpv6.begin(), kEtherTypeIpv6.end(), frame.begin() + kEtherTypeOffset)) {
    return std::nullopt;
  }
  const MacAddress mac = zuzi_mac(session);
  // The source MAC sits right after the 6-byte destination MAC; a frame claiming another moon's
  // MAC is refused, and the destination MAC is never read.
  if (!std::equal(mac.begin(), mac.end(), frame.begin() + kMacSize)) return std::nullopt;
  const std::span<const uint8_t> packet = frame.subspan(kEthernetHeaderSize);
  if (packet[0] >> 4 != kIpv6Version) return std::nullopt;
  // An empty IPv6 payload requires a 54-byte frame; any padding after the payload breaks the
  // equality.
  if (read_u16(packet, kIpv6PayloadLengthOffset) + kMinFrameSize != length) return std::nullopt;
  if (packet[kIpv6HopLimitOffset] == 0) return std::nullopt;
  return RoutedPacket{packet};
}

std::vector<uint8_t> encode_frame(std::span<const uint8_t> packet, const common::Uuid& source,
                                  const common::Uuid& destination) {
  // The packet's size and contents are not checked here.
  std::vector<uint8_t> frame(kEthernetHeaderSize + packet.size());
  const MacAddress to = zuzi_mac(destination);
  const MacAddress from = zuzi_mac(source);
  auto out = std::copy(to.begin(), to.end(), frame.begin());
  out = std::copy(from.begin(), from.end(), out);
  out = std::copy(kEtherTypeIpv6.begin(), kEtherTypeIpv6.end(), out);
  std::copy(packet.begin(), packet.end(), out);
  return frame;
}

}  // namespace verdanook::network
