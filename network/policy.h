// Routing policy: the table of known moons and the three decisions every
// moon packet passes before it is forwarded.
//
// The table is immutable: built once per applied configuration, replaced
// as a whole on reload. Decisions allocate nothing and give references into
// the table; a refusal is one NetworkError and the caller drops the packet.
// A const table may be read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "network/lease.h"
#include "network/network_error.h"
#include "network/packet.h"

namespace verdanook::network {

// One moon this planet routes for, here or on another planet.
struct ZuziRoute {
  common::Uuid session_id;
  common::Uuid owner_id;  // the planet hosting the moon
  uint64_t lease_epoch = 0;
  common::Uuid generation;
  std::optional<common::Uuid> group;  // none: the moon talks to no one
  bool active = false;

  bool operator==(const ZuziRoute&) const = default;
};

// The two routes a packet passes between; they live in the table.
struct RoutePair {
  const ZuziRoute& source;
  const ZuziRoute& destination;
};

class RoutingTable {
 public:
  // InvalidConfiguration for: a nil planet id; a route with a nil session,
  // owner or generation, epoch 0 or a nil group; two routes for one session
  // (one address). Inactive routes are kept: their packets are fenced rather
  // than unknown. The kMaxRoutes limit is the configuration loader's.
  static std::expected<RoutingTable, NetworkError> create(const common::Uuid& planet_id, std::vector<ZuziRoute> routes);

  // In this order: unknown source, then unknown destination -> UnknownZuzi;
  // either inactive -> Fenced; either without a group, or groups differ ->
  // GroupDenied.
  std::expected<RoutePair, NetworkError> pair(const RoutedPacket& packet) const;
  // pair, then the source must be this planet's and match the lease of the
  // link the packet came on (session, epoch, generation); else Fenced.
  std::expected<RoutePair, NetworkError> outbound(const ZuziLease& lease, const RoutedPacket& packet) const;
  // pair, then the source must be owned by `remote` and the destination by
  // this planet; else Fenced.
  std::expected<RoutePair, NetworkError> inbound(const common::Uuid& remote, const RoutedPacket& packet) const;

  // The route of a moon address, or nullptr.
  const ZuziRoute* find(std::span<const uint8_t, kAddressSize> address) const;

  const common::Uuid& planet_id() const { return planet_id_; }
  // Parallel spans ordered by the 16 address bytes: routes()[i] is the
  // route of addresses()[i].
  std::span<const Address> addresses() const { return addresses_; }
  std::span<const ZuziRoute> routes() const { return routes_; }

 private:
  RoutingTable(const common::Uuid& planet_id, std::vector<Address> addresses, std::vector<ZuziRoute> routes)
      : planet_id_(planet_id), addresses_(std::move(addresses)), routes_(std::move(routes)) {}

  common::Uuid planet_id_;
  // Keys apart from the routes so that a lookup's binary search stays in a
  // compact array (64 KiB at the most).
  std::vector<Address> addresses_;  // sorted, unique
  std::vector<ZuziRoute> routes_;
};

}  // namespace verdanook::network
