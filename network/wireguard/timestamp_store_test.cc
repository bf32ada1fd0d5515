#include "network/wireguard/timestamp_store.h"

#include <gtest/gtest.h>

#include "network/wireguard/clock.h"

namespace verdanook::network::wireguard {
namespace {

PublicKey peer(uint32_t n) {
  PublicKey k{};
  store_le32(k.data(), n);
  return k;
}

Timestamp stamp(uint64_t unix_nanos) { return tai64n(unix_nanos); }

TEST(WireGuardTimestampStore, OnlyNewerStampsPerPeer) {
  TimestampStore store;
  EXPECT_TRUE(store.is_newer(peer(1), stamp(0)));  // nothing accepted yet
  store.accept(peer(1), stamp(2'000'000'000));
  EXPECT_FALSE(store.is_newer(peer(1), stamp(2'000'000'000)));
  EXPECT_FALSE(store.is_newer(peer(1), stamp(1'000'000'000)));
  EXPECT_TRUE(store.is_newer(peer(1), stamp(3'000'000'000)));
  EXPECT_TRUE(store.is_newer(peer(2), stamp(1'000'000'000)));  // another peer's clock
  store.accept(peer(1), stamp(1'000'000'000));  // never moves back
  EXPECT_FALSE(store.is_newer(peer(1), stamp(2'000'000'000)));
}

// Full, it forgets the peer accepted longest ago, not one just heard from.
TEST(WireGuardTimestampStore, BoundedByForgettingTheLongestUnheard) {
  TimestampStore store;
  for (uint32_t n = 0; n < kMaxRememberedPeers; ++n) store.accept(peer(n), stamp(5'000'000'000));
  store.accept(peer(0), stamp(6'000'000'000));  // peer 1 is now the longest unheard
  store.accept(peer(kMaxRememberedPeers), stamp(5'000'000'000));
  EXPECT_EQ(store.size(), kMaxRememberedPeers);
  EXPECT_FALSE(store.is_newer(peer(0), stamp(6'000'000'000)));
  EXPECT_TRUE(store.is_newer(peer(1), stamp(1'000'000'000)));
  EXPECT_FALSE(store.is_newer(peer(2), stamp(5'000'000'000)));
  EXPECT_FALSE(store.is_newer(peer(kMaxRememberedPeers), stamp(5'000'000'000)));
}

}  // namespace
}  // namespace verdanook::network::wireguard
