// ZuziLease: one incarnation of a moon (session, lease epoch, generation),
// carried by a link in the configuration and inside every envelope.
#pragma once

#include <cstdint>
#include <string>

#include "common/uuid.h"

namespace verdanook::network {

struct ZuziLease {
  common::Uuid session_id;
  uint64_t lease_epoch = 0;  // 0 is never a valid epoch
  common::Uuid generation;

  // The link socket's file name: "nic-" + hex of bytes 0..11 of SHA-256 over
  // "<session>:<epoch>:<generation>" (canonical UUIDs, decimal epoch) +
  // ".sock"; always 33 characters.
  std::string socket_name() const;

  bool operator==(const ZuziLease&) const = default;
};

}  // namespace verdanook::network
