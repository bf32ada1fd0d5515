// Every limit and wire constant of the routing library's packet layer and
// policy, in one place. The WireGuard protocol keeps its own in
// network/wireguard/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace verdanook::network {

// Moon addresses live in fd56:6572:6461:6e6f::/64 ("Verdano" after fd).
inline constexpr std::array<uint8_t, 8> kZuziPrefix = {0xFD, 0x56, 0x65, 0x72, 0x64, 0x61, 0x6E, 0x6F};
// First byte of every moon MAC: locally administered, unicast.
inline constexpr uint8_t kZuziMacFirstByte = 0x02;

// Ethernet II without VLAN tag or frame check sequence.
inline constexpr size_t kMacSize = 6;
inline constexpr size_t kEthernetHeaderSize = 14;
inline constexpr size_t kEtherTypeOffset = 12;
inline constexpr std::array<uint8_t, 2> kEtherTypeIpv6 = {0x86, 0xDD};

// IPv6 header fields, as offsets into the packet.
inline constexpr size_t kIpv6HeaderSize = 40;
inline constexpr uint8_t kIpv6Version = 6;
inline constexpr size_t kIpv6PayloadLengthOffset = 4;
inline constexpr size_t kIpv6NextHeaderOffset = 6;
inline constexpr size_t kIpv6HopLimitOffset = 7;
inline constexpr size_t kIpv6SourceOffset = 8;
inline constexpr size_t kIpv6DestinationOffset = 24;
inline constexpr size_t kAddressSize = 16;

// A moon's packets are 40..1280 bytes (the IPv6 minimum MTU), so frames are
// 54..1294 bytes; nothing larger is ever carried.
inline constexpr size_t kMinPacketSize = kIpv6HeaderSize;
inline constexpr size_t kMaxPacketSize = 1280;
inline constexpr size_t kMinFrameSize = kEthernetHeaderSize + kMinPacketSize;  // 54
inline constexpr size_t kMaxFrameSize = kEthernetHeaderSize + kMaxPacketSize;  // 1294

// Router frame stream: a 32-bit big-endian length, then that many frame bytes.
inline constexpr size_t kFrameLengthPrefixSize = 4;

// Constellation envelope: outer IPv6 header, "VDN1", source epoch and
// generation, destination epoch and generation, then the inner packet.
inline constexpr uint8_t kEnvelopeNextHeader = 253;  // RFC 3692 experimentation
inline constexpr std::array<uint8_t, 4> kEnvelopeMagic = {'V', 'D', 'N', '1'};
inline constexpr size_t kEnvelopeMagicOffset = 40;
inline constexpr size_t kEnvelopeSourceEpochOffset = 44;
inline constexpr size_t kEnvelopeSourceGenerationOffset = 52;
inline constexpr size_t kEnvelopeDestinationEpochOffset = 68;
inline constexpr size_t kEnvelopeDestinationGenerationOffset = 76;
inline constexpr size_t kEnvelopeHeaderSize = 92;
// The outer payload length counts everything after the outer header.
inline constexpr size_t kEnvelopeOuterExtra = kEnvelopeHeaderSize - kIpv6HeaderSize;  // 52
inline constexpr size_t kMinEnvelopeSize = kEnvelopeHeaderSize + kMinPacketSize;     // 132
inline constexpr size_t kMaxEnvelopeSize = kEnvelopeHeaderSize + kMaxPacketSize;     // 1372

// "nic-" + 24 hex digits + ".sock".
inline constexpr size_t kSocketNameDigestBytes = 12;
inline constexpr size_t kSocketNameSize = 4 + 2 * kSocketNameDigestBytes + 5;  // 33

// The most moons one routing table holds (the configuration's limit too).
inline constexpr size_t kMaxRoutes = 4096;

}  // namespace verdanook::network
