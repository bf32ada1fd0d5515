// NetworkError: the routing library's one error type. Each kind has a fixed
// message; WireGuard carries the protocol's short name of what failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace verdanook::network {

class NetworkError {
 public:
  enum class Kind : uint8_t {
    InvalidPacket,         // "invalid constellation packet"
    UnknownZuzi,           // "address is not an active moon"
    Fenced,                // "zuzi lease is fenced"
    GroupDenied,           // "zuzi communication is not allowed by a session group"
    InvalidConfiguration,  // "invalid constellation routing configuration"
    WireGuard,             // "WireGuard rejected the packet: " + name
  };

  static NetworkError invalid_packet() { return NetworkError(Kind::InvalidPacket); }
  static NetworkError unknown_zuzi() { return NetworkError(Kind::UnknownZuzi); }
  static NetworkError fenced() { return NetworkError(Kind::Fenced); }
  static NetworkError group_denied() { return NetworkError(Kind::GroupDenied); }
  static NetworkError invalid_configuration() { return NetworkError(Kind::InvalidConfiguration); }
  static NetworkError wire_guard(std::string name) { return NetworkError(Kind::WireGuard, std::move(name)); }

  Kind kind() const { return kind_; }
  // The WireGuard failure's short name; empty for the other kinds.
  const std::string& wire_guard_name() const { return name_; }
  // The display text users see.
  std::string message() const;

  bool operator==(const NetworkError&) const = default;

 private:
  explicit NetworkError(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
};

}  // namespace verdanook::network
