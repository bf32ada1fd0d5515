/*
 * Converts a UDP socket address between strict text, the kernel's sockaddr structures and a
 * wireguard endpoint, all through the SocketAddress value, whose address array holds the bytes in
 * network order. parse and to_string are inverses over the text forms. parse reads a dotted quad
 * through parse_v4 or hands a bracketed IPv6 host to inet_pton, and to_string writes it back
 * through append_v4 and append_v6. from_sockaddr and to_sockaddr copy the same fields to and from
 * sockaddr_in or sockaddr_in6, swapping port and flow information between host and network order.
 */
#include "network/daemon/socket_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace verdanook::network::daemon {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most `max`, digits only (leading zeros allowed
// only when `zero_prefix`).
std::optional<uint32_t> read_decimal(std::string_view text, uint32_t max, bool zero_prefix) {
  // Empty text is never a number, so an empty octet or a bare trailing colon fails.
  if (text.empty()) return std::nullopt;
  // With zero_prefix false, "0" passes but "01" fails.
  if (!zero_prefix && text.size() > 1 && text[0] == '0') return std::nullopt;
  // The value is accumulated in 64 bits and checked after every digit, so even max = UINT32_MAX
  // cannot overflow; with max 255, "256" fails on its third digit and "1000" on its fourth.
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Reads exactly four octets: the first three must each end at a dot and the last runs to the end
// of the text, so "1.2.3" fails on an empty fourth octet and "1.2.3.4.5" fails because its last
// octet "4.5" holds a non-digit.
std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = read_decimal(text.substr(0, dot), 255, /*zero_prefix=*/false);
    // The length check backs up read_decimal's bound, so an octet is never longer than three
    // digits.
    if (!octet || dot > 3) return std::nullopt;
    out[i] = static_cast<uint8_t>(*octet);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

void append_v4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

void append_v6(std::string& out, const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  // Groups are built big-endian, as the address bytes are in network order.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // ::ffff:a.b.c.d keeps its dotted tail.
  const bool mapped =
      groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    out += "::ffff:";
    append_v4(out, b.data() + 12);
    return;
  }
  // The longest run of two or more zero groups, the first on a tie.
  int best_start = -1, best_len = 0;
  // Example: 2001:db8:0:0:1:0:0:1 has two runs of length two, at groups 2 and 5; the strict >
  // keeps the first, giving "2001:db8::1:0:0:1".
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips to the run's last group, and the loop's ++i then lands on the group after it, which
      // gets no ':' because "::" already ends with one; an all-zero address therefore prints just
      // "::".
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_len) out += ':';
    // Lower-case hex without leading zeros, as the text form writes a group.
    char digits[4];
    // Four bytes suffice, since a group is at most ffff.
    out.append(digits, std::to_chars(digits, digits + sizeof digits, groups[i], 16).ptr);
  }
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon splits off the port, so colons inside a bracketed IPv6 host stay in it; an
  // unbracketed host with colons reaches parse_v4 and fails there.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Leading zeros are allowed in the port, so "080" reads as 80.
  auto port = read_decimal(text.substr(colon + 1), 65535, /*zero_prefix=*/true);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  SocketAddress out;
  out.port = static_cast<uint16_t>(*port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (const size_t percent = host.find('%'); percent != std::string_view::npos) {
      // Only a numeric scope is read; an interface name after '%' fails.
      auto scope = read_decimal(host.substr(percent + 1), UINT32_MAX, /*zero_prefix=*/true);
      if (!scope) return std::nullopt;
      out.scope_id = *scope;
      host = host.substr(0, percent);
    }
    // inet_pton wants a terminated string and no more than the longest form.
    if (host.empty() || host.size() > 45) return std::nullopt;
    char buffer[46];
    std::memcpy(buffer, host.data(), host.size());
    buffer[host.size()] = '\0';
    // An embedded NUL would let inet_pton see only a prefix of the host, so such text is refused.
    if (std::memchr(buffer, '\0', host.size()) != nullptr) return std::nullopt;
    if (inet_pton(AF_INET6, buffer, out.address.data()) != 1) return std::nullopt;
    out.family = Family::V6;
    return out;
  }
  // family stays V4 from its default.
  auto v4 = parse_v4(host);
  if (!v4) return std::nullopt;
  std::memcpy(out.address.data(), v4->data(), 4);
  return out;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  SocketAddress out;
  // The length must cover the whole structure, which is copied out so the caller's buffer need not
  // be aligned for sockaddr_in.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(out.address.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    out.family = Family::V6;
    std::memcpy(out.address.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    out.flow_info = ntohl(in6.sin6_flowinfo);
    // The scope identifier is in host order and is copied unchanged.
    out.scope_id = in6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (family == Family::V4) {
    append_v4(out, address.data());
  } else {
    out += '[';
    append_v6(out, address);
    // Scope 0 is omitted, matching parse, which leaves it 0 when no '%' is given.
    if (scope_id != 0) {
      out += '%';
      out += std::to_string(scope_id);
    }
    out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Zeroing the whole storage leaves no stale bytes past the shorter IPv4 structure.
  std::memset(&out, 0, sizeof out);
  if (family == Family::V4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, address.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_flowinfo = htonl(flow_info);
  in6.sin6_scope_id = scope_id;
  std::memcpy(&in6.sin6_addr, address.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

wireguard::Endpoint SocketAddress::endpoint() const {
  wireguard::Endpoint out;
  out.port = port;
  if (family == Family::V4) {
    out.address = wireguard::IpAddress::v4(address[0], address[1], address[2], address[3]);
  } else {
    out.address = wireguard::IpAddress::v6(address);
  }
  return out;
}

}  // namespace verdanook::network::daemon
