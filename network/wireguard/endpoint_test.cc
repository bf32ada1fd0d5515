/*
 * Tests that an IPv4 sender becomes one canonical Endpoint whether it arrives as an AF_INET or a
 * mapped AF_INET6 sockaddr. It also checks that to_sockaddr builds the right layout for each
 * socket family, and that foreign families, short lengths and null are refused.
 */
#include "network/wireguard/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace verdanook::network::wireguard {
namespace {

// Builds a sockaddr_in from dotted text and a host-order port; v6 below does the same for IPv6.
sockaddr_in v4(const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

sockaddr_in6 v6(const char* text, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

// An IPv4 peer seen through an IPv6 socket is the same endpoint as the one
// configured as "1.2.3.4:p".
TEST(WireGuardEndpoint, MappedAndPlainIpv4AreOneEndpoint) {
  auto plain = v4("1.2.3.4", 51820);
  auto mapped = v6("::ffff:1.2.3.4", 51820);
  // The same address and port arriving through either family must compare equal.
  auto a = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&plain), sizeof plain);
  auto b = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->address.is_v4());
  EXPECT_EQ(a->address, IpAddress::v4(1, 2, 3, 4));
}

TEST(WireGuardEndpoint, SendAddressForEachSocketFamily) {
  auto plain = v4("10.0.0.7", 9);
  auto e4 = *Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&plain), sizeof plain);
  auto six = v6("fd00::1", 10);
  auto e6 = *Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&six), sizeof six);

  sockaddr_storage out;
  // IPv4 on an IPv6 socket: mapped, or sendto fails with every datagram.
  ASSERT_EQ(e4.to_sockaddr(AF_INET6, out), sizeof(sockaddr_in6));
  auto* as6 = reinterpret_cast<sockaddr_in6*>(&out);
  char buf[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, &as6->sin6_addr, buf, sizeof buf), "::ffff:10.0.0.7");
  EXPECT_EQ(ntohs(as6->sin6_port), 9);
  // The same IPv4 endpoint on an AF_INET socket is unmapped back to its four bytes.
  ASSERT_EQ(e4.to_sockaddr(AF_INET, out), sizeof(sockaddr_in));
  auto* as4 = reinterpret_cast<sockaddr_in*>(&out);
  EXPECT_STREQ(inet_ntop(AF_INET, &as4->sin_addr, buf, sizeof buf), "10.0.0.7");
  ASSERT_EQ(e6.to_sockaddr(AF_INET6, out), sizeof(sockaddr_in6));
  EXPECT_EQ(e6.to_sockaddr(AF_INET, out), 0u);  // unreachable from an IPv4 socket
}

TEST(WireGuardEndpoint, RefusesOtherFamiliesAndShortLengths) {
  auto plain = v4("1.2.3.4", 1);
  // One byte short of a sockaddr_in is refused even though the family matches.
  EXPECT_FALSE(Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&plain), sizeof plain - 1));
  sockaddr un{};
  un.sa_family = AF_UNIX;
  EXPECT_FALSE(Endpoint::from_sockaddr(&un, sizeof un));
  EXPECT_FALSE(Endpoint::from_sockaddr(nullptr, 0));
}

}  // namespace
}  // namespace verdanook::network::wireguard
