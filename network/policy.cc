/*
 * Builds and queries the routing table that decides whether a moon packet may pass. create checks
 * every route, derives each route's address from its session, sorts address and route together,
 * and refuses duplicates. The result is two parallel vectors. find binary-searches the address
 * vector, comparing each address as two big-endian 64-bit words. pair finds both routes and checks
 * that they are active and share a group. outbound and inbound run pair first, then add checks on
 * ownership and, for outbound, on the lease.
 */
#include "network/policy.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>

namespace verdanook::network {
namespace {

bool is_nil(const common::Uuid& id) { return id == common::Uuid(); }

// An absent group is valid, but a group that is present and nil is not. A lease epoch of 0 is
// refused.
bool valid_route(const ZuziRoute& route) {
  return !is_nil(route.session_id) && !is_nil(route.owner_id) && !is_nil(route.generation) && route.lease_epoch != 0 &&
         !(route.group && is_nil(*route.group));
}

// Byte order of addresses, as two big-endian words: far cheaper per probe
// than a memcmp call in the lookup's binary search.
struct Key128 {
  uint64_t high;
  uint64_t low;
  auto operator<=>(const Key128&) const = default;
};

// memcpy avoids unaligned loads. On a little-endian host the byte swap makes comparing the words
// as numbers give the same order as comparing the 16 bytes in sequence. For example, an address
// starting 01 gets a smaller high word than one starting 02.
Key128 key_of(std::span<const uint8_t, kAddressSize> a) {
  uint64_t high;
  uint64_t low;
  std::memcpy(&high, a.data(), 8);
  std::memcpy(&low, a.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    high = std::byteswap(high);
    low = std::byteswap(low);
  }
  return Key128{high, low};
}

int compare(std::span<const uint8_t, kAddressSize> a, std::span<const uint8_t, kAddressSize> b) {
  const auto order = key_of(a) <=> key_of(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

std::expected<RoutingTable, NetworkError> RoutingTable::create(const common::Uuid& planet_id,
                                                               std::vector<ZuziRoute> routes) {
  // A nil planet is refused before any route is looked at, even when the route list is empty.
  if (is_nil(planet_id)) return std::unexpected(NetworkError::invalid_configuration());
  struct Key {
    Address address;
    uint32_t index;
  };
  std::vector<Key> keys;
  keys.reserve(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    if (!valid_route(routes[i])) return std::unexpected(NetworkError::invalid_configuration());
    // The index records where each address came from, so routes can be moved once into sorted
    // order after only the small keys are sorted. A single invalid route refuses the whole table.
    keys.push_back(Key{zuzi_address(routes[i].session_id), static_cast<uint32_t>(i)});
  }
  // After the sort, equal addresses are adjacent, so one adjacent_find finds any two routes with
  // the same session. Because duplicates are refused, std::sort not being stable cannot affect the
  // result.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return compare(a.address, b.address) < 0; });
  const auto same = [](const Key& a, const Key& b) { return a.address == b.address; };
  if (std::adjacent_find(keys.begin(), keys.end(), same) != keys.end()) {
    return std::unexpected(NetworkError::invalid_configuration());
  }
  std::vector<Address> addresses;
  std::vector<ZuziRoute> sorted;
  addresses.reserve(keys.size());
  sorted.reserve(keys.size());
  for (const Key& key : keys) {
    addresses.push_back(key.address);
    // Each index occurs exactly once, so every source route is moved at most once.
    sorted.push_back(std::move(routes[key.index]));
  }
  return RoutingTable(planet_id, std::move(addresses), std::move(sorted));
}

const ZuziRoute* RoutingTable::find(std::span<const uint8_t, kAddressSize> address) const {
  const Key128 key = key_of(address);
  // Using the same Key128 order as the sort in create is what lets lower_bound work. On an empty
  // table it returns end(), and find returns nullptr.
  const auto it = std::lower_bound(addresses_.begin(), addresses_.end(), key,
                                   [](const Address& a, const Key128& k) { return key_of(a) < k; });
  // lower_bound gives only the first address not below the key, so equality must be checked
  // separately.
  if (it == addresses_.end() || key_of(*it) != key) return nullptr;
  // The position in addresses_ is also the route's index. The pointer stays valid as long as the
  // table does.
  return &routes_[static_cast<size_t>(it - addresses_.begin())];
}

std::expected<RoutePair, NetworkError> RoutingTable::pair(const RoutedPacket& packet) const {
  const ZuziRoute* source = find(packet.source());
  if (source == nullptr) return std::unexpected(NetworkError::unknown_zuzi());
  const ZuziRoute* destination = find(packet.destination());
  if (destination == nullptr) return std::unexpected(NetworkError::unknown_zuzi());
  // The active check comes before the group check, so an inactive moon in another group is
  // reported as Fenced.
  if (!source->active || !destination->active) return std::unexpected(NetworkError::fenced());
  // No group means no peers at all, not even another moon without one.
  if (!source->group || !destination->group || *source->group != *destination->group) {
    return std::unexpected(NetworkError::group_denied());
  }
  return RoutePair{*source, *destination};
}

std::expected<RoutePair, NetworkError> RoutingTable::outbound(const ZuziLease& lease,
                                                              const RoutedPacket& packet) const {
  auto routes = pair(packet);
  if (!routes) return routes;
  // The address derives from the session, so this ties the packet's source
  // address to the lease of the link it arrived on.
  const ZuziRoute& source = routes->source;
  // Only the source is checked; the destination may belong to any planet.
  if (source.owner_id != planet_id_ || source.session_id != lease.session_id ||
      source.lease_epoch != lease.lease_epoch || source.generation != lease.generation) {
    return std::unexpected(NetworkError::fenced());
  }
  return routes;
}

std::expected<RoutePair, NetworkError> RoutingTable::inbound(const common::Uuid& remote,
                                                             const RoutedPacket& packet) const {
  auto routes = pair(packet);
  if (!routes) return routes;
  // Both owners must match: the source belongs to the sending remote planet and the destination to
  // this planet.
  if (routes->source.owner_id != remote || routes->destination.owner_id != planet_id_) {
    return std::unexpected(NetworkError::fenced());
  }
  return routes;
}

}  // namespace verdanook::network
