// The daemon's configuration reader must turn any bytes into a checked
// configuration or one of its messages; what it accepts must show its
// addresses as text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/daemon/config.h"

namespace config = verdanook::network::daemon::config;
using verdanook::network::daemon::SocketAddress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = config::parse(text);
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  if (parsed->peers.size() > config::kMaxPeers || parsed->links.size() > config::kMaxLinks ||
      parsed->moons.size() > config::kMaxMoons) {
    std::abort();
  }
  if (SocketAddress::parse(parsed->listen.to_string()) != parsed->listen) std::abort();
  for (const config::Peer& peer : parsed->peers) {
    if (!config::public_key(peer.public_key)) std::abort();
    if (SocketAddress::parse(peer.endpoint.to_string()) != peer.endpoint) std::abort();
  }
  for (const config::Link& link : parsed->links) {
    if (link.socket.empty() || link.socket.front() != '/') std::abort();
  }
  // Socket address text alone, too.
  if (auto address = SocketAddress::parse(text); address && SocketAddress::parse(address->to_string()) != address) {
    std::abort();
  }
  return 0;
}
