// UDP endpoints of remote planets, in one canonical form.
//
// An IPv4 address is held as the IPv4-mapped IPv6 address ::ffff:a.b.c.d, so
// "1.2.3.4" read from a configuration and ::ffff:1.2.3.4 reported by an IPv6
// socket for the same sender compare equal. When sending, an IPv4 endpoint
// is mapped for an AF_INET6 socket (which reaches IPv4 only while
// IPV6_V6ONLY is off, the Linux default) and unmapped for an AF_INET one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>

namespace verdanook::network::wireguard {

struct IpAddress {
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes) { return IpAddress{bytes}; }
  bool is_v4() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct Endpoint {
  IpAddress address;
  uint16_t port = 0;

  // From a socket address of either family (mapped addresses unmapped);
  // nullopt for another family or a short length.
  static std::optional<Endpoint> from_sockaddr(const sockaddr* sa, socklen_t len);
  // The address to pass to sendto on a socket of `family`; its length, or 0
  // when this endpoint cannot be reached from that family (IPv6 on AF_INET).
  socklen_t to_sockaddr(int family, sockaddr_storage& out) const;

  auto operator<=>(const Endpoint&) const = default;
};

}  // namespace verdanook::network::wireguard
