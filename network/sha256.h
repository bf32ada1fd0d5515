// SHA-256 for the identity derivations (moon address, MAC, link socket name).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace verdanook::network {

using Sha256Digest = std::array<uint8_t, 32>;

// Allocates nothing; any thread may call it.
Sha256Digest sha256(std::span<const uint8_t> data);

}  // namespace verdanook::network
