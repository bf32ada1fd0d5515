/*
 * Maps each Failure to the short text that callers report.
 */
#include "network/wireguard/result.h"

namespace verdanook::network::wireguard {

std::string_view failure_name(Failure f) {
  switch (f) {
    case Failure::InvalidMessage: return "invalid message";
    case Failure::InvalidMac: return "invalid mac1";
    case Failure::InvalidAeadTag: return "invalid authentication tag";
    case Failure::WrongKey: return "wrong key";
    case Failure::OldTimestamp: return "old timestamp";
    case Failure::InitiationFlood: return "initiation flood";
    case Failure::UnexpectedMessage: return "unexpected message";
    case Failure::UnknownIndex: return "unknown session index";
    case Failure::Replayed: return "replayed counter";
    case Failure::ExpiredSession: return "expired session";
    case Failure::ExpiredConnection: return "connection expired";
    case Failure::InvalidPacket: return "invalid packet";
    case Failure::PacketTooLarge: return "packet too large";
    case Failure::BufferTooSmall: return "buffer too small";
    case Failure::InvalidTunnelIndex: return "invalid tunnel index";
  }
  // Reached only when f holds a value outside the 15 named enumerators, because the switch returns
  // for each of those.
  return "unknown failure";
}

}  // namespace verdanook::network::wireguard
