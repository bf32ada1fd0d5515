/*
 * Tests RoutingTable construction and its three decisions. Small helpers build routes from a
 * number: session n gets a fixed UUID ending in n, epoch 3, a shared generation and, by default,
 * the shared group, owned by this planet and active. Packet builds a bare IPv6 header between two
 * such moons. Fixtures build tables whose moons differ in activity, group or owner, and table
 * tests assert which NetworkError kind, if any, each route between two moons gets.
 */
#include "network/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace verdanook::network {
namespace {

common::Uuid id(const char* text) { return *common::Uuid::parse(text); }

const common::Uuid kPlanet = id("11111111-1111-4111-8111-111111111111");
const common::Uuid kRemote = id("22222222-2222-4222-8222-222222222222");
const common::Uuid kThird = id("33333333-3333-4333-8333-333333333333");
const common::Uuid kGroup = id("99999999-9999-4999-8999-999999999999");
const common::Uuid kOtherGroup = id("88888888-8888-4888-8888-888888888888");

// Bytes 6 and 8 carry the version-4 and variant bits. Only the last byte varies, so n must stay
// within 0..255 to give distinct sessions.
common::Uuid session(int n) {
  std::array<uint8_t, 16> bytes{};
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[15] = static_cast<uint8_t>(n);
  return common::Uuid(bytes);
}

const common::Uuid kGeneration = id("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");

// Epoch 3 is the value the lease tests compare against; lease_of copies it so that a matching
// lease can be built.
ZuziRoute route(int n, const common::Uuid& owner = kPlanet, std::optional<common::Uuid> group = kGroup,
                bool active = true) {
  return ZuziRoute{session(n), owner, 3, kGeneration, group, active};
}

ZuziLease lease_of(const ZuziRoute& r) { return ZuziLease{r.session_id, r.lease_epoch, r.generation}; }

// A 40-byte IPv6 header from moon `from` to moon `to`.
struct Packet {
  // Only the fields the table reads are set: version, hop limit and the two addresses at offsets 8
  // and 24. Payload length stays 0.
  std::array<uint8_t, 40> bytes{};
  Packet(int from, int to) {
    bytes[0] = 0x60;
    bytes[7] = 1;
    const Address s = zuzi_address(session(from));
    const Address d = zuzi_address(session(to));
    std::copy(s.begin(), s.end(), bytes.begin() + 8);
    std::copy(d.begin(), d.end(), bytes.begin() + 24);
  }
  RoutedPacket routed() const { return RoutedPacket{bytes}; }
};

using Kind = NetworkError::Kind;

// The failure is recorded with EXPECT. The result is still dereferenced, so the routes passed in
// must be ones create accepts.
RoutingTable table_of(std::vector<ZuziRoute> routes) {
  auto table = RoutingTable::create(kPlanet, std::move(routes));
  EXPECT_TRUE(table);
  return std::move(*table);
}

TEST(NetworkError, FixedMessages) {
  EXPECT_EQ(NetworkError::invalid_packet().message(), "invalid constellation packet");
  EXPECT_EQ(NetworkError::unknown_zuzi().message(), "address is not an active moon");
  EXPECT_EQ(NetworkError::fenced().message(), "zuzi lease is fenced");
  EXPECT_EQ(NetworkError::group_denied().message(), "zuzi communication is not allowed by a session group");
  EXPECT_EQ(NetworkError::invalid_configuration().message(), "invalid constellation routing configuration");
  EXPECT_EQ(NetworkError::wire_guard("replayed").message(), "WireGuard rejected the packet: replayed");
}

TEST(RoutingTableCreate, RefusesInvalidRoutes) {
  struct Case {
    const char* name;
    common::Uuid planet;
    std::vector<ZuziRoute> routes;
  };
  // The changed route is placed second, after a valid one, so refusal cannot depend on checking
  // only the first route.
  auto with = [](void (*change)(ZuziRoute&)) {
    ZuziRoute r = route(1);
    change(r);
    return std::vector<ZuziRoute>{route(2), r};
  };
  const Case cases[] = {
      {"nil planet", common::Uuid(), {route(1)}},
      {"nil planet, no routes", common::Uuid(), {}},
      {"nil session", kPlanet, with([](ZuziRoute& r) { r.session_id = common::Uuid(); })},
      {"nil owner", kPlanet, with([](ZuziRoute& r) { r.owner_id = common::Uuid(); })},
      {"nil generation", kPlanet, with([](ZuziRoute& r) { r.generation = common::Uuid(); })},
      {"epoch 0", kPlanet, with([](ZuziRoute& r) { r.lease_epoch = 0; })},
      {"nil group", kPlanet, with([](ZuziRoute& r) { r.group = common::Uuid(); })},
      // Same session: one address, whatever else differs.
      {"two routes for one session", kPlanet, {route(1), route(2), route(1, kRemote, std::nullopt, false)}},
  };
  for (const Case& c : cases) {
    const auto table = RoutingTable::create(c.planet, c.routes);
    ASSERT_FALSE(table) << c.name;
    EXPECT_EQ(table.error(), NetworkError::invalid_configuration()) << c.name;
  }
}

TEST(RoutingTableCreate, KeepsInactiveAndGrouplessRoutesOrderedByAddress) {
  std::vector<ZuziRoute> routes;
  // Odd n are owned here and even n by kRemote. Every third route is inactive. None has a group,
  // so the table must keep groupless and inactive routes alike.
  for (int n = 1; n <= 50; ++n) routes.push_back(route(n, n % 2 ? kPlanet : kRemote, std::nullopt, n % 3 != 0));
  const RoutingTable table = table_of(routes);
  ASSERT_EQ(table.addresses().size(), 50u);
  ASSERT_EQ(table.routes().size(), 50u);
  // memcmp order must agree with the Key128 word order used by create and find.
  EXPECT_TRUE(std::is_sorted(table.addresses().begin(), table.addresses().end(),
                             [](const auto& a, const auto& b) { return std::memcmp(a.data(), b.data(), 16) < 0; }));
  // Checks that the two spans stay parallel after sorting: each address is the one derived from
  // its route's session.
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(table.addresses()[i], zuzi_address(table.routes()[i].session_id));
  for (const ZuziRoute& r : routes) {
    const ZuziRoute* found = table.find(zuzi_address(r.session_id));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, r);
  }
  // Session 51 was never added.
  EXPECT_EQ(table.find(zuzi_address(session(51))), nullptr);
}

TEST(RoutingTablePair, EmptyTableKnowsNoOne) {
  const RoutingTable table = table_of({});
  // Even a packet from one address to itself finds no route in an empty table.
  EXPECT_EQ(table.pair(Packet(1, 1).routed()).error().kind(), Kind::UnknownZuzi);
}

// Moons: 1, 2 active in kGroup; 3 inactive in kGroup; 4 inactive in
// kOtherGroup; 5, 6 active without a group; 7 active in kOtherGroup.
// 8 and 9 are unknown.
class Policy : public ::testing::Test {
 protected:
  RoutingTable table =
      table_of({route(1), route(2), route(3, kPlanet, kGroup, false), route(4, kPlanet, kOtherGroup, false),
                route(5, kPlanet, std::nullopt), route(6, kPlanet, std::nullopt), route(7, kPlanet, kOtherGroup)});
};

TEST_F(Policy, PairChecksInOrder) {
  struct Case {
    int from, to;
    std::optional<Kind> error;
  };
  // Unknown beats inactive, and inactive beats a group mismatch, whichever side causes each.
  // Sending to one's own address is allowed when the moon is active and has a group.
  const Case cases[] = {
      {8, 3, Kind::UnknownZuzi},  // unknown source, inactive destination
      {3, 8, Kind::UnknownZuzi},  // inactive source, unknown destination
      {8, 9, Kind::UnknownZuzi},
      {1, 8, Kind::UnknownZuzi},
      {3, 4, Kind::Fenced},  // inactive, and the groups differ
      {1, 4, Kind::Fenced},
      {3, 1, Kind::Fenced},
      // Two moons without a group never talk.
      {5, 6, Kind::GroupDenied},
      {5, 5, Kind::GroupDenied},
      {1, 5, Kind::GroupDenied},
      {5, 1, Kind::GroupDenied},
      {1, 7, Kind::GroupDenied},
      {1, 2, std::nullopt},
      {2, 1, std::nullopt},
      {1, 1, std::nullopt},  // to its own address
  };
  for (const Case& c : cases) {
    const auto result = table.pair(Packet(c.from, c.to).routed());
    if (c.error) {
      ASSERT_FALSE(result) << c.from << "->" << c.to;
      EXPECT_EQ(result.error().kind(), *c.error) << c.from << "->" << c.to;
    } else {
      ASSERT_TRUE(result) << c.from << "->" << c.to;
      // References into the table, not copies.
      EXPECT_EQ(&result->source, table.find(zuzi_address(session(c.from))));
      EXPECT_EQ(&result->destination, table.find(zuzi_address(session(c.to))));
    }
  }
}

class Ownership : public ::testing::Test {
 protected:
  // 1, 2 here; 3 on kRemote; 4 on kThird; all active in one group.
  RoutingTable table = table_of({route(1), route(2), route(3, kRemote), route(4, kThird)});

  // Turns the expected result into nullopt on success or the refusal kind, so each case is a
  // single EXPECT_EQ.
  std::optional<Kind> outbound(const ZuziLease& lease, int from, int to) const {
    const auto r = table.outbound(lease, Packet(from, to).routed());
    return r ? std::nullopt : std::optional(r.error().kind());
  }
  std::optional<Kind> inbound(const common::Uuid& remote, int from, int to) const {
    const auto r = table.inbound(remote, Packet(from, to).routed());
    return r ? std::nullopt : std::optional(r.error().kind());
  }
};

TEST_F(Ownership, OutboundTiesTheSourceToTheLinksLease) {
  const ZuziLease lease = lease_of(route(1));
  // Each changed lease differs from route 1 in one field only. kGroup serves just as a generation
  // that differs from kGeneration.
  ZuziLease older = lease;
  older.lease_epoch = 2;  // route has 3
  ZuziLease other_generation = lease;
  other_generation.generation = kGroup;
  EXPECT_EQ(outbound(lease, 1, 2), std::nullopt);
  EXPECT_EQ(outbound(lease, 1, 3), std::nullopt);  // any owner may receive
  EXPECT_EQ(outbound(older, 1, 2), Kind::Fenced);
  EXPECT_EQ(outbound(other_generation, 1, 2), Kind::Fenced);
  // The source's lease fields are all correct, but it belongs to kRemote, not this planet.
  EXPECT_EQ(outbound(lease_of(route(2)), 1, 2), Kind::Fenced);   // another moon's link
  EXPECT_EQ(outbound(lease_of(route(3)), 3, 1), Kind::Fenced);   // remote-owned source, lease matching
  // Even with a stale lease the unknown destination is reported, because pair runs before the
  // lease check.
  EXPECT_EQ(outbound(older, 1, 9), Kind::UnknownZuzi);           // pair decides first
}

TEST_F(Ownership, InboundNeedsTheRemoteSourceAndALocalDestination) {
  // Moon 3 is owned by kRemote and moon 1 by this planet, so both owner checks pass.
  EXPECT_EQ(inbound(kRemote, 3, 1), std::nullopt);
  EXPECT_EQ(inbound(kThird, 3, 1), Kind::Fenced);    // source owned by another planet
  EXPECT_EQ(inbound(kRemote, 1, 2), Kind::Fenced);   // our own moon as source
  EXPECT_EQ(inbound(kRemote, 3, 4), Kind::Fenced);   // destination on a third planet
  EXPECT_EQ(inbound(kRemote, 9, 4), Kind::UnknownZuzi);
}

}  // namespace
}  // namespace verdanook::network
