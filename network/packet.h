// Moon identity and moon Ethernet frames.
//
// A moon's address and MAC come from SHA-256 over the 16 bytes of its session
// identifier: the address is fd56:6572:6461:6e6f: followed by digest bytes
// 0..7, the MAC is 02 followed by digest bytes 0..4. A moon talks to the
// daemon in Ethernet II frames carrying exactly one IPv6 packet of 40..1280
// bytes, with no padding: the frame ends where the IPv6 payload ends. The MAC
// is derived afresh on every decode and encode (no cache to go stale).
//
// Everything here is a pure function; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/uuid.h"
#include "network/constants.h"

namespace verdanook::network {

using Address = std::array<uint8_t, kAddressSize>;
using MacAddress = std::array<uint8_t, kMacSize>;

Address zuzi_address(const common::Uuid& session);
MacAddress zuzi_mac(const common::Uuid& session);

// An IPv6 packet borrowed from the frame or envelope it was found in,
// starting at its IPv6 header (so at least 40 bytes long).
struct RoutedPacket {
  std::span<const uint8_t> bytes;

  std::span<const uint8_t, kAddressSize> source() const { return bytes.subspan<kIpv6SourceOffset, kAddressSize>(); }
  std::span<const uint8_t, kAddressSize> destination() const {
    return bytes.subspan<kIpv6DestinationOffset, kAddressSize>();
  }
};

// The packet in a frame from the moon of `session`, or nullopt unless: the
// frame is 54..1294 bytes, EtherType 86DD, the source MAC is that moon's MAC,
// IP version 6, payload length + 54 == frame length, hop limit != 0. The
// destination MAC is not examined. Borrows `frame`, copies nothing.
std::optional<RoutedPacket> decode_frame(std::span<const uint8_t> frame, const common::Uuid& session);

// destination MAC ‖ source MAC ‖ 86DD ‖ packet (unexamined).
std::vector<uint8_t> encode_frame(std::span<const uint8_t> packet, const common::Uuid& source,
                                  const common::Uuid& destination);

}  // namespace verdanook::network
