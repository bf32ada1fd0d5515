/*
 * Converts socket addresses to and from Endpoint, keeping every IPv4 address in its IPv4-mapped
 * IPv6 form. Parsing folds both families into 16 bytes, and sending picks the layout the socket
 * family needs, unmapping only for AF_INET.
 */
#include "network/wireguard/endpoint.h"

#include <cstring>

namespace verdanook::network::wireguard {
namespace {

// Ten zero bytes then ff ff: the first 12 bytes of every IPv4-mapped address.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  std::memcpy(ip.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

bool IpAddress::is_v4() const { return std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

std::optional<Endpoint> Endpoint::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  Endpoint e;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copied into a local struct, so the fields are read from a properly typed and aligned object
    // rather than through the caller's sockaddr pointer.
    std::memcpy(&in, sa, sizeof in);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr.s_addr);
    e.address = IpAddress::v4(b[0], b[1], b[2], b[3]);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(e.address.bytes.data(), in6.sin6_addr.s6_addr, 16);  // a mapped address is already canonical
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

socklen_t Endpoint::to_sockaddr(int family, sockaddr_storage& out) const {
  // Zeroing first leaves the flow info, the scope id and any padding as zeros.
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(in6.sin6_addr.s6_addr, address.bytes.data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
  }
  if (family == AF_INET && address.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr.s_addr, address.bytes.data() + 12, 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  return 0;
}

}  // namespace verdanook::network::wireguard
