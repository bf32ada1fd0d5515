/*
 * Parses and prints a MAC address: parse() checks the length and the separators itself, and it
 * leaves each two-digit group to the hex helpers, one byte at a time.
 */
#include "vm-host/vzl/mac_address.h"

#include <span>

#include "common/hex.h"

namespace verdanook::vzl {

std::optional<MACAddress> MACAddress::parse(std::string_view text) {
  // "xx:xx:xx:xx:xx:xx": 17 characters, separators at every third place.
  if (text.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> bytes{};
  for (size_t i = 0; i < 6; ++i) {
    // Group i starts at 3*i and its separator sits just before it: for i=5 the ':' is at 14 and
    // the digits are at 15 and 16.
    if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
    if (!common::decode_hex_into(text.substr(3 * i, 2), std::span<uint8_t>(&bytes[i], 1))) return std::nullopt;
  }
  return MACAddress(bytes);
}

std::string MACAddress::string() const {
  std::string out;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0) out += ':';
    common::append_hex(out, std::span<const uint8_t>(&bytes_[i], 1));
  }
  return out;
}

}  // namespace verdanook::vzl
