// What one tunnel step gives back, and the short names of its failures.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace verdanook::network::wireguard {

enum class Failure : uint8_t {
  InvalidMessage,      // wrong size or type for a WireGuard message
  InvalidMac,          // mac1 does not match
  InvalidAeadTag,      // a handshake field or packet did not authenticate
  WrongKey,            // an initiation from someone else, or a low-order key
  OldTimestamp,        // an initiation replayed or not newer than the last
  InitiationFlood,     // initiations from this peer closer than 20 ms
  UnexpectedMessage,   // a response or cookie reply to nothing we sent
  UnknownIndex,        // a transport message for no session of ours
  Replayed,            // a transport counter seen before or too old
  ExpiredSession,      // a transport message on a session past its lifetime
  ExpiredConnection,   // no handshake completed within 90 s: queue dropped
  InvalidPacket,       // decrypted bytes are not an IP packet of their length
  PacketTooLarge,      // does not fit the output buffer once encrypted
  BufferTooSmall,      // the output buffer cannot hold the message
  InvalidTunnelIndex,  // the tunnel was made with an index above kMaxTunnelIndex
};

// The short name carried in NetworkError::WireGuard.
std::string_view failure_name(Failure f);

struct TunnelResult {
  enum class Kind : uint8_t { Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Error };

  Kind kind = Kind::Done;
  std::span<const uint8_t> bytes;  // into the caller's output buffer
  Failure failure = Failure::InvalidMessage;

  static TunnelResult done() { return {}; }
  static TunnelResult network(std::span<const uint8_t> b) { return {Kind::WriteToNetwork, b}; }
  static TunnelResult tunnel_v4(std::span<const uint8_t> b) { return {Kind::WriteToTunnelV4, b}; }
  static TunnelResult tunnel_v6(std::span<const uint8_t> b) { return {Kind::WriteToTunnelV6, b}; }
  static TunnelResult error(Failure f) { return {Kind::Error, {}, f}; }
};

}  // namespace verdanook::network::wireguard
