/*
 * Keeps, for each peer key, the greatest timestamp accepted and a running acceptance number.
 * is_newer treats an unknown key as newer. When a new key would pass kMaxRememberedPeers, accept
 * first drops the entry with the lowest acceptance number.
 */
#include "network/wireguard/timestamp_store.h"

#include <algorithm>
#include <cstring>

namespace verdanook::network::wireguard {
namespace {

// TAI64N is big-endian, so byte order is time order.
bool greater(const Timestamp& a, const Timestamp& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

}  // namespace

bool TimestampStore::is_newer(const PublicKey& peer, const Timestamp& stamp) const {
  auto it = entries_.find(peer);
  return it == entries_.end() || greater(stamp, it->second.greatest);
}

void TimestampStore::accept(const PublicKey& peer, const Timestamp& stamp) {
  auto it = entries_.find(peer);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxRememberedPeers) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.accepted_at < b.second.accepted_at;
      });
      entries_.erase(oldest);
    }
    it = entries_.emplace(peer, Entry{}).first;
  }
  if (greater(stamp, it->second.greatest)) it->second.greatest = stamp;
  // Renumbered even when the stamp is not greater, so a peer just heard from becomes the last one
  // evicted.
  it->second.accepted_at = ++acceptances_;
}

}  // namespace verdanook::network::wireguard
