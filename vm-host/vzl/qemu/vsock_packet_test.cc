/*
 * Checks two things. The header encoder and decoder put every field at its wire offset and read it
 * back unchanged. readGuestPacket takes a transmit chain only when the chain holds a whole header
 * plus the `len` bytes that header claims, with `len` no larger than kMaxPacketPayload. It then
 * returns exactly `len` payload bytes.
 */
#include "vm-host/vzl/qemu/vsock_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vm-host/vzl/qemu/vsock_muxer.h"

namespace verdanook::vzl::qemu {
namespace {

TEST(VsockPacket, HeaderFieldsSitWhereTheWireHasThem) {
  // Each field's value spells out its own byte offsets plus one, low byte first, so byte i of the
  // encoding must be i + 1. For example, srcCid 0x0807060504030201 becomes bytes 1 through 8.
  const VsockHeader h{0x0807060504030201, 0x100f0e0d0c0b0a09, 0x14131211, 0x18171615, 0x1c1b1a19, 0x1e1d, 0x201f,
                      0x24232221,         0x28272625,         0x2c2b2a29};
  const auto bytes = encodeVsockHeader(h);
  for (size_t i = 0; i < kVsockHeaderSize; ++i) EXPECT_EQ(bytes[i], i + 1) << "byte " << i;
  EXPECT_EQ(decodeVsockHeader(bytes), h);
}

// A transmit chain whose readable part is `bytes` cut into `pieces` segments.
struct ChainOver {
  std::vector<uint8_t> bytes;
  Chain chain;
  ChainOver(std::vector<uint8_t> b, size_t pieces) : bytes(std::move(b)) {
    // Rounds the division up. A 49-byte packet in 3 pieces gives a step of 17, so the pieces are
    // 17, 17 and 15 bytes.
    const size_t step = (bytes.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < bytes.size(); at += step) {
      const size_t n = std::min(step, bytes.size() - at);
      chain.readable.push_back({bytes.data() + at, static_cast<uint32_t>(n)});
      chain.readableBytes += n;
    }
  }
};

// Every field is zero except `len`, and `payload` can differ from `len` to build a mismatched
// chain. Payload byte i holds i (mod 256), which lets the loop below check that each byte kept its
// place.
std::vector<uint8_t> packet(uint32_t len, size_t payload) {
  VsockHeader h;
  h.len = len;
  const auto header = encodeVsockHeader(h);
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<uint8_t>(i));
  return bytes;
}

TEST(VsockPacket, AGuestPacketMustHoldWhatItsHeaderSays) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t pieces;
    bool taken;
  };
  // When the chain is longer than `len`, it is still taken, but only `len` bytes come back as
  // payload.
  const Case cases[] = {
      {"a bare header", packet(0, 0), 1, true},
      {"a header split in three", packet(5, 5), 3, true},
      {"a longer chain than the length", packet(5, 9), 2, true},
      {"a short header", std::vector<uint8_t>(kVsockHeaderSize - 1, 0), 1, false},
      {"a length past the chain", packet(6, 5), 2, false},
      {"a length past the largest packet", packet(kMaxPacketPayload + 1, kMaxPacketPayload + 1), 4, false},
      {"a length of 4 GiB", packet(UINT32_MAX, 16), 1, false},
  };
  for (const Case& c : cases) {
    ChainOver over(c.bytes, c.pieces);
    std::vector<uint8_t> payload;
    const auto header = readGuestPacket(over.chain, payload);
    EXPECT_EQ(header.has_value(), c.taken) << c.name;
    if (header) {
      // The payload holds exactly what `len` says, never the extra bytes of a longer chain.
      EXPECT_EQ(payload.size(), header->len) << c.name;
      for (size_t i = 0; i < payload.size(); ++i) EXPECT_EQ(payload[i], static_cast<uint8_t>(i)) << c.name;
    }
  }
}

}  // namespace
}  // namespace verdanook::vzl::qemu
