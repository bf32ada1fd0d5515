// SocketAddress: a UDP address as the daemon's configuration and ready file
// write it, "a.b.c.d:port" or "[v6]:port".
//
// The family is part of the value: "[::ffff:1.2.3.4]:5" is an IPv6 address
// and differs from "1.2.3.4:5" (the socket bound to it differs too). Two
// addresses compare field by field: family, address bytes, port, and for
// IPv6 the flow information and scope identifier a socket reports.
//
// Text is read strictly: four decimal octets without leading zeros, or an
// IPv6 address in square brackets (with an optional "%" and a numeric scope
// identifier); then a colon and a decimal port. It is
// written back with the IPv6 text rules of RFC 5952 (lower-case hex, the
// longest run of two or more zero groups shortened to "::", an IPv4-mapped
// address with its last 32 bits dotted), so parse(to_string(a)) == a.
// Thread-safe (plain values).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/wireguard/endpoint.h"

namespace verdanook::network::daemon {

struct SocketAddress {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  // V4: the first 4 bytes; V6: all 16.
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  uint32_t flow_info = 0;  // V6 only
  uint32_t scope_id = 0;   // V6 only

  static std::optional<SocketAddress> parse(std::string_view text);
  // From what getsockname or recvfrom reports; nullopt for another family or
  // a short length.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, socklen_t len);

  std::string to_string() const;
  // The address for bind or connect; returns its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  int socket_family() const { return family == Family::V4 ? AF_INET : AF_INET6; }
  // The same address as a remote planet's endpoint (IPv4 held mapped).
  wireguard::Endpoint endpoint() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace verdanook::network::daemon
