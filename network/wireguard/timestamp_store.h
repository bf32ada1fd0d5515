// The greatest handshake timestamp accepted from each peer key.
//
// A responder accepts an initiation only if its TAI64N timestamp is greater
// than the last one it accepted from that peer, which is what makes a
// captured initiation useless to replay. The memory of it must outlive the
// tunnel: a rebuilt router makes new tunnels, and one that started from no
// timestamp would accept any earlier initiation once (and move the peer's
// endpoint to wherever it came from). So the daemon keeps one store for its
// whole life and hands it to every tunnel it makes; a tunnel without one
// keeps its own.
//
// Bounded to kMaxRememberedPeers keys: past that, the key accepted longest
// ago is forgotten, which can only matter to a peer removed and re-added
// after that many others came and went. Not thread-safe: one routing task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "network/wireguard/crypto.h"
#include "network/wireguard/messages.h"

namespace verdanook::network::wireguard {

using Timestamp = std::array<uint8_t, kTimestampSize>;

class TimestampStore {
 public:
  // Whether `stamp` is greater than every one accepted from `peer`.
  bool is_newer(const PublicKey& peer, const Timestamp& stamp) const;
  // Remembers `stamp` as accepted from `peer` (kept only if it is greater).
  void accept(const PublicKey& peer, const Timestamp& stamp);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Timestamp greatest{};
    uint64_t accepted_at = 0;  // order of acceptance, for forgetting
  };
  std::map<PublicKey, Entry> entries_;
  uint64_t acceptances_ = 0;
};

}  // namespace verdanook::network::wireguard
