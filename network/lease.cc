#include "network/lease.h"

#include <span>

#include "network/constants.h"
#include "network/sha256.h"

namespace verdanook::network {

std::string ZuziLease::socket_name() const {
  const std::string text = session_id.canonical() + ':' + std::to_string(lease_epoch) + ':' + generation.canonical();
  const Sha256Digest digest =
      sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(kSocketNameSize);
  name += "nic-";
  for (size_t i = 0; i < kSocketNameDigestBytes; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0x0F];
  }
  name += ".sock";
  return name;
}

}  // namespace verdanook::network
