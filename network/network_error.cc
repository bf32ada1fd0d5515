/*
 * Gives each error kind its fixed display text, adding the stored name only for WireGuard
 * failures.
 */
#include "network/network_error.h"

namespace verdanook::network {

std::string NetworkError::message() const {
  switch (kind_) {
    case Kind::InvalidPacket: return "invalid constellation packet";
    case Kind::UnknownZuzi: return "address is not an active moon";
    case Kind::Fenced: return "zuzi lease is fenced";
    case Kind::GroupDenied: return "zuzi communication is not allowed by a session group";
    case Kind::InvalidConfiguration: return "invalid constellation routing configuration";
    // The only kind whose text varies.
    case Kind::WireGuard: return "WireGuard rejected the packet: " + name_;
  }
  // Every enumerator returns inside the switch, so only a kind_ holding some other value reaches
  // this and gets an empty string.
  return {};
}

}  // namespace verdanook::network
