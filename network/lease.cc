/*
 * Names a link socket after one lease by hashing its session, epoch and generation as text and
 * hex-encoding the first digest bytes.
 */
#include "network/lease.h"

#include <span>

#include "common/hex.h"
#include "common/sha256.h"
#include "network/constants.h"

namespace verdanook::network {

std::string ZuziLease::socket_name() const {
  // Colons separate the fields, and a different epoch or generation for the same session changes
  // the digest and therefore the name.
  const std::string text = session_id.canonical() + ':' + std::to_string(lease_epoch) + ':' + generation.canonical();
  const common::Sha256Digest digest = common::sha256(text);
  std::string name;
  // Reserves the name's full length up front.
  name.reserve(kSocketNameSize);
  name += "nic-";
  common::append_hex(name, std::span<const uint8_t>(digest).first(kSocketNameDigestBytes));
  name += ".sock";
  return name;
}

}  // namespace verdanook::network
