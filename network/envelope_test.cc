/*
 * Tests seal and Envelope::parse against the envelope layout. packet_of builds an inner IPv6
 * packet between the two leases' moon addresses, giving it a traffic class, flow label and hop
 * limit that would show any change seal made to them. The tests pin the exact bytes of the
 * smallest envelope, the saturation of the outer payload length, a seal-then-parse round trip at
 * every payload size up to the largest accepted, and a table of single mutations that parse must
 * accept or reject.
 */
#include "network/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace verdanook::network {
namespace {

// Dereferences the parse result without checking it, so every literal passed in must parse.
common::Uuid id(const char* text) { return *common::Uuid::parse(text); }

// Epochs 3 and 0x0102030405060708 make the big-endian byte order visible in the envelope bytes.
const ZuziLease kSource{id("00000000-0000-4000-8000-000000000001"), 3, id("00000000-0000-4000-8000-0000000000a1")};
const ZuziLease kDestination{id("00000000-0000-4000-8000-000000000002"), 0x0102030405060708,
                             id("00000000-0000-4000-8000-0000000000b2")};

// An IPv6 packet with `payload` bytes of payload between the two moons, with
// a traffic class, flow label and hop limit that the envelope must keep.
std::vector<uint8_t> packet_of(size_t payload) {
  std::vector<uint8_t> packet(kIpv6HeaderSize + payload);
  // A filler pattern so the payload bytes are not all equal; the header bytes are overwritten
  // below.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  packet[0] = 0x6A;  // version 6, traffic class A.
  packet[1] = 0xBC;
  packet[2] = 0xDE;
  packet[3] = 0xF0;
  // Payload length in big-endian order, as parse's inner length check expects.
  packet[4] = static_cast<uint8_t>(payload >> 8);
  packet[5] = static_cast<uint8_t>(payload);
  // Next header 17 and hop limit 9; seal must overwrite the first in the outer header and keep the
  // second.
  packet[6] = 17;
  packet[7] = 9;
  const Address from = zuzi_address(kSource.session_id);
  const Address to = zuzi_address(kDestination.session_id);
  // Source address at offset 8 and destination address at offset 24, matching RoutedPacket's
  // offsets.
  std::copy(from.begin(), from.end(), packet.begin() + 8);
  std::copy(to.begin(), to.end(), packet.begin() + 24);
  return packet;
}

TEST(Seal, LaysOutTheSmallestEnvelope) {
  const std::vector<uint8_t> packet = packet_of(0);
  const std::vector<uint8_t> envelope = seal(packet, kSource, kDestination);
  // A 40-byte packet gives 92 + 40 = 132, the smallest envelope.
  ASSERT_EQ(envelope.size(), 132u);
  // Outer header: the inner one with payload length 92 and next header 253.
  std::vector<uint8_t> outer(packet.begin(), packet.begin() + 40);
  outer[4] = 0;
  // 92 = 40 + 52, the outer payload length for an empty inner payload.
  outer[5] = 92;
  outer[6] = 253;
  EXPECT_EQ(std::vector<uint8_t>(envelope.begin(), envelope.begin() + 40), outer);
  // The magic followed by the source epoch 3 in eight big-endian bytes.
  const std::vector<uint8_t> trailer = {'V', 'D', 'N', '1', 0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(std::vector<uint8_t>(envelope.begin() + 40, envelope.begin() + 52), trailer);
  EXPECT_TRUE(std::equal(kSource.generation.bytes().begin(), kSource.generation.bytes().end(), envelope.begin() + 52));
  // The destination epoch comes out in its own byte order, 01 through 08.
  EXPECT_EQ(std::vector<uint8_t>(envelope.begin() + 68, envelope.begin() + 76),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(std::equal(kDestination.generation.bytes().begin(), kDestination.generation.bytes().end(),
                         envelope.begin() + 76));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), envelope.begin() + 92));
}

TEST(Seal, OuterPayloadLengthSaturates) {
  // Packet lengths n with n + 52 = 0xFFFE, and = 0x10000 (which would wrap).
  const std::vector<uint8_t> fits = seal(packet_of(0xFFFE - 52 - 40), kSource, kDestination);
  EXPECT_EQ(fits[4] << 8 | fits[5], 0xFFFE);
  // Here n + 52 is 0x10000, one more than 16 bits can hold, so the length is capped at 0xFFFF.
  const std::vector<uint8_t> big = seal(packet_of(0x10000 - 52 - 40), kSource, kDestination);
  EXPECT_EQ(big[4] << 8 | big[5], 0xFFFF);
  // 39 bytes is one short of an IPv6 header.
  EXPECT_TRUE(seal(std::vector<uint8_t>(39, 0x60), kSource, kDestination).empty());
}

TEST(SealParse, RoundTripsEverySize) {
  // Payload 1240 gives a 1280-byte packet and a 1372-byte envelope, the largest parse accepts.
  for (size_t payload = 0; payload <= 1240; ++payload) {
    const std::vector<uint8_t> packet = packet_of(payload);
    const std::vector<uint8_t> envelope = seal(packet, kSource, kDestination);
    const auto parsed = Envelope::parse(envelope);
    ASSERT_TRUE(parsed) << payload;
    // Pointer identity shows that parse borrows the envelope's bytes rather than copying them.
    EXPECT_EQ(parsed->packet.bytes.data(), envelope.data() + 92);
    ASSERT_TRUE(std::equal(parsed->packet.bytes.begin(), parsed->packet.bytes.end(), packet.begin(), packet.end()));
    EXPECT_EQ(parsed->source_epoch, kSource.lease_epoch);
    EXPECT_EQ(parsed->source_generation, kSource.generation);
    EXPECT_EQ(parsed->destination_epoch, kDestination.lease_epoch);
    EXPECT_EQ(parsed->destination_generation, kDestination.generation);
  }
}

TEST(EnvelopeParse, AcceptsAndRejects) {
  struct Case {
    const char* name;
    size_t payload;
    // Alters one sealed envelope in place before it is parsed.
    void (*mutate)(std::vector<uint8_t>&);
    bool accepted;
  };
  // Offsets below 92 hit the outer header or the leases, and 92 onwards hits the inner packet: 97
  // is the low byte of its payload length, 99 its hop limit, and 131 the last byte of its
  // destination. The outer hop limit, traffic class and flow label are changed and still accepted
  // because parse does not examine them. Payload 1241 gives 1373 bytes with consistent lengths,
  // one past the maximum. Twelve bytes of padding bring 132 up to 144, a multiple of 16, and the
  // outer length check rejects them.
  const Case cases[] = {
      {"smallest", 0, [](std::vector<uint8_t>&) {}, true},
      {"largest (1372)", 1240, [](std::vector<uint8_t>&) {}, true},
      {"outer hop limit 0", 0, [](std::vector<uint8_t>& e) { e[7] = 0; }, true},
      {"outer traffic class and flow label", 0, [](std::vector<uint8_t>& e) { e[0] = 0x60, e[1] = e[2] = e[3] = 0; },
       true},
      {"131 bytes", 0, [](std::vector<uint8_t>& e) { e.pop_back(); }, false},
      {"1373 bytes, lengths consistent", 1241, [](std::vector<uint8_t>&) {}, false},
      {"outer version 4", 0, [](std::vector<uint8_t>& e) { e[0] = 0x4A; }, false},
      {"next header 41", 0, [](std::vector<uint8_t>& e) { e[6] = 41; }, false},
      {"magic last byte", 0, [](std::vector<uint8_t>& e) { e[43] = '2'; }, false},
      {"outer payload length one more", 0, [](std::vector<uint8_t>& e) { e[5] += 1; }, false},
      {"inner version 4", 0, [](std::vector<uint8_t>& e) { e[92] = 0x4A; }, false},
      {"inner payload length one less", 4, [](std::vector<uint8_t>& e) { e[97] -= 1; }, false},
      {"inner hop limit 0", 0, [](std::vector<uint8_t>& e) { e[99] = 0; }, false},
      {"outer source first byte", 0, [](std::vector<uint8_t>& e) { e[8] ^= 1; }, false},
      {"outer source last byte", 0, [](std::vector<uint8_t>& e) { e[23] ^= 1; }, false},
      {"outer destination first byte", 0, [](std::vector<uint8_t>& e) { e[24] ^= 1; }, false},
      {"inner destination last byte", 0, [](std::vector<uint8_t>& e) { e[131] ^= 1; }, false},
      // What a tunnel yields before its zero padding is trimmed.
      {"zero padding to 16 bytes", 0, [](std::vector<uint8_t>& e) { e.resize(e.size() + 12); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh envelope so the mutations do not pile up.
    std::vector<uint8_t> envelope = seal(packet_of(c.payload), kSource, kDestination);
    c.mutate(envelope);
    EXPECT_EQ(Envelope::parse(envelope).has_value(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace verdanook::network
