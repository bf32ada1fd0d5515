/*
 * Builds and checks the envelope that carries one inner IPv6 packet across a tunnel hop. seal
 * copies the inner packet's 40-byte header as the outer header, patches its payload length and
 * next header, then appends the magic, the source lease, the destination lease and the packet
 * itself. Each lease is written as its epoch in 8 big-endian bytes followed by its 16 generation
 * bytes. Envelope::parse checks both headers against the total length and against each other, then
 * reads the two leases back from fixed offsets and borrows the inner packet without copying it.
 */
#include "network/envelope.h"

#include <algorithm>

#include "network/constants.h"

namespace verdanook::network {
namespace {

uint16_t read_u16(std::span<const uint8_t> bytes, size_t offset) {
  // Each byte is promoted to int before the shift, so bytes 0x12, 0x34 give 0x1234; callers read
  // only offsets that parse's size check has already covered.
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

uint64_t read_u64(std::span<const uint8_t> bytes, size_t offset) {
  uint64_t value = 0;
  // Most significant byte first, matching append_u64.
  for (size_t i = 0; i < 8; ++i) value = value << 8 | bytes[offset + i];
  return value;
}

common::Uuid read_uuid(std::span<const uint8_t> bytes, size_t offset) {
  std::array<uint8_t, 16> raw;
  // Copies exactly 16 bytes, so offset + 16 must lie within the span.
  std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), raw.size(), raw.begin());
  return common::Uuid(raw);
}

template <class It>
It append_u64(It out, uint64_t value) {
  // Writes the top byte first: epoch 3 becomes seven zero bytes and then 03.
  for (int shift = 56; shift >= 0; shift -= 8) *out++ = static_cast<uint8_t>(value >> shift);
  return out;
}

template <class It>
It append_lease(It out, const ZuziLease& lease) {
  out = append_u64(out, lease.lease_epoch);
  // Each lease takes 8 + 16 = 24 bytes, so the magic and two leases add 52 bytes, and the header
  // reaches 40 + 52 = 92.
  return std::copy(lease.generation.bytes().begin(), lease.generation.bytes().end(), out);
}

}  // namespace

std::vector<uint8_t> seal(std::span<const uint8_t> packet, const ZuziLease& source, const ZuziLease& destination) {
  // Anything under 40 bytes has no full IPv6 header to copy, so the empty vector signals refusal.
  if (packet.size() < kMinPacketSize) return {};
  std::vector<uint8_t> envelope(kEnvelopeHeaderSize + packet.size());
  // A byte copy keeps the inner traffic class, flow label, hop limit and both addresses in the
  // outer header; out now points at offset 40.
  auto out = std::copy_n(packet.begin(), kIpv6HeaderSize, envelope.begin());
  // A 40-byte packet gives 92; a packet of 0x10000 - 52 bytes would wrap to 0 in 16 bits, so the
  // value is capped at 0xFFFF instead.
  const size_t payload = std::min<size_t>(packet.size() + kEnvelopeOuterExtra, 0xFFFF);
  envelope[kIpv6PayloadLengthOffset] = static_cast<uint8_t>(payload >> 8);
  envelope[kIpv6PayloadLengthOffset + 1] = static_cast<uint8_t>(payload);
  // Replaces the inner next header that was copied along with the rest of the header.
  envelope[kIpv6NextHeaderOffset] = kEnvelopeNextHeader;
  out = std::copy(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), out);
  out = append_lease(out, source);
  out = append_lease(out, destination);
  // The inner packet follows unchanged at offset 92.
  std::copy(packet.begin(), packet.end(), out);
  return envelope;
}

std::optional<Envelope> Envelope::parse(std::span<const uint8_t> bytes) {
  const size_t length = bytes.size();
  // The size bounds come first so every fixed-offset read below, including the inner header at
  // bytes 92..131, is in range; 132 is 92 + 40.
  if (length < kMinEnvelopeSize || length > kMaxEnvelopeSize) return std::nullopt;
  if (bytes[0] >> 4 != kIpv6Version) return std::nullopt;
  if (bytes[kIpv6NextHeaderOffset] != kEnvelopeNextHeader) return std::nullopt;
  if (!std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), bytes.begin() + kEnvelopeMagicOffset)) {
    return std::nullopt;
  }
  // A 132-byte envelope must announce 92; trailing bytes such as tunnel padding make the sum too
  // large and fail here.
  if (read_u16(bytes, kIpv6PayloadLengthOffset) + kIpv6HeaderSize != length) return std::nullopt;
  // Starts at byte 92 and holds at least 40 bytes because the length is at least 132.
  const std::span<const uint8_t> inner = bytes.subspan(kEnvelopeHeaderSize);
  if (inner[0] >> 4 != kIpv6Version) return std::nullopt;
  // The inner packet's announced length must cover exactly the bytes after the envelope header,
  // with nothing left over or missing.
  if (read_u16(inner, kIpv6PayloadLengthOffset) + kMinEnvelopeSize != length) return std::nullopt;
  // Only the inner hop limit is checked; the outer one is ignored.
  if (inner[kIpv6HopLimitOffset] == 0) return std::nullopt;
  // Both addresses are contiguous in either header: compare all 32 bytes.
  if (!std::equal(inner.begin() + kIpv6SourceOffset, inner.begin() + kIpv6HeaderSize,
                  bytes.begin() + kIpv6SourceOffset)) {
    // Addresses that differ between the two headers mean the outer ones no longer name the moons
    // that seal copied them from.
    return std::nullopt;
  }
  // packet points into `bytes`, so it is valid only while the caller's buffer lives; the leases
  // are read from offsets 44, 52, 68 and 76.
  return Envelope{
      .packet = RoutedPacket{inner},
      .source_epoch = read_u64(bytes, kEnvelopeSourceEpochOffset),
      .source_generation = read_uuid(bytes, kEnvelopeSourceGenerationOffset),
      .destination_epoch = read_u64(bytes, kEnvelopeDestinationEpochOffset),
      .destination_generation = read_uuid(bytes, kEnvelopeDestinationGenerationOffset),
  };
}

}  // namespace verdanook::network
