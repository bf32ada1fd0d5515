// Envelope::parse must survive any bytes, and seal/parse must agree: an
// accepted envelope reseals to the same bytes (outer traffic class, flow
// label and hop limit aside), and a sealed packet parses exactly when it is
// a well-formed moon packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "network/envelope.h"

namespace net = verdanook::network;
using verdanook::common::Uuid;

namespace {

const net::ZuziLease kSource{*Uuid::parse("00000000-0000-4000-8000-000000000001"), 5,
                             *Uuid::parse("00000000-0000-4000-8000-0000000000a1")};
const net::ZuziLease kDestination{*Uuid::parse("00000000-0000-4000-8000-000000000002"), 9,
                                  *Uuid::parse("00000000-0000-4000-8000-0000000000b2")};

// Restates which packets count as moon packets: 40 to 1280 bytes, a first nibble of 6, bytes 4-5
// giving the length past the 40-byte header, and a nonzero byte 7. For example, a 100-byte packet
// must carry 60 in bytes 4-5.
bool moon_packet(std::span<const uint8_t> p) {
  return p.size() >= 40 && p.size() <= 1280 && (p[0] >> 4) == 6 && size_t(p[4] << 8 | p[5]) + 40 == p.size() &&
         p[7] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  if (const auto envelope = net::Envelope::parse(input)) {
    // The packet must be borrowed from the input at offset 92, right after the envelope header,
    // not copied.
    if (envelope->packet.bytes.data() != data + 92) std::abort();
    const net::ZuziLease source{Uuid(), envelope->source_epoch, envelope->source_generation};
    const net::ZuziLease destination{Uuid(), envelope->destination_epoch, envelope->destination_generation};
    const auto resealed = net::seal(envelope->packet.bytes, source, destination);
    // Bytes 0-3 and 7 are skipped; every other byte must come back identical.
    if (resealed.size() != size || !std::equal(resealed.begin() + 4, resealed.begin() + 7, input.begin() + 4) ||
        !std::equal(resealed.begin() + 8, resealed.end(), input.begin() + 8)) {
      std::abort();
    }
  }

  const auto sealed = net::seal(input, kSource, kDestination);
  // Input shorter than the 40-byte minimum must seal to nothing.
  if (size < 40) {
    if (!sealed.empty()) std::abort();
    return 0;
  }
  const auto parsed = net::Envelope::parse(sealed);
  // The round trip must succeed exactly when moon_packet accepts the input.
  if (parsed.has_value() != moon_packet(input)) std::abort();
  // The leases and the packet bytes must survive sealing and parsing unchanged.
  if (parsed && (parsed->source_epoch != 5 || parsed->destination_generation != kDestination.generation ||
                 !std::equal(parsed->packet.bytes.begin(), parsed->packet.bytes.end(), input.begin(), input.end()))) {
    std::abort();
  }
  return 0;
}
