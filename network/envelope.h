// The constellation envelope: how one moon's IPv6 packet travels inside a
// WireGuard tunnel to another planet. Big-endian, offsets in bytes:
//
//    0  40  outer IPv6 header: the inner header's bytes 0..39, except
//           4..5 payload length = packet length + 52 (0xFFFF when larger)
//           6    next header 253
//   40   4  "VDN1"
//   44   8  source lease epoch        52  16  source generation
//   68   8  destination lease epoch   76  16  destination generation
//   92   n  the inner packet, unchanged
//
// Session identifiers are not carried: the inner addresses name the moons.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/uuid.h"
#include "network/lease.h"
#include "network/packet.h"

namespace verdanook::network {

// The envelope for `packet`, which must be at least 40 bytes (the daemon
// seals only packets decode_frame accepted); a shorter packet gives an empty
// vector.
std::vector<uint8_t> seal(std::span<const uint8_t> packet, const ZuziLease& source, const ZuziLease& destination);

struct Envelope {
  RoutedPacket packet;  // bytes 92.. of the envelope, borrowed
  uint64_t source_epoch = 0;
  common::Uuid source_generation;
  uint64_t destination_epoch = 0;
  common::Uuid destination_generation;

  // nullopt unless, in order: 132 <= L <= 1372; outer version 6; next header
  // 253; magic "VDN1"; outer payload length + 40 == L; inner version 6;
  // inner payload length + 132 == L; inner hop limit != 0; inner source and
  // destination equal the outer ones. Outer hop limit, traffic class and
  // flow label are not examined. Borrows `bytes`.
  static std::optional<Envelope> parse(std::span<const uint8_t> bytes);
};

}  // namespace verdanook::network
