/*
 * Adapts one wireguard::Tunnel to the router. create builds the tunnel with the fixed keepalive
 * and the shared index and timestamp state. Each of encrypt_routed, tick and receive then runs
 * tunnel steps into a stack StepBuffer, and action copies each TunnelResult out as an owned
 * Action. StepBuffer and Action both wipe their bytes, so decrypted data does not outlive its use.
 * Only receive may take several steps, draining packets that waited for a handshake.
 */
#include "network/wireguard/wireguard_peer.h"

#include <cstring>

#include "network/envelope.h"
#include "network/wireguard/messages.h"

namespace verdanook::network {
namespace {

using wireguard::TunnelResult;

// Copies the raw bytes unchanged into the tunnel's key type; any clamping is left to X25519.
wireguard::PrivateKey private_from(const WireGuardPeer::Key& key) {
  wireguard::PrivateKey k;
  std::memcpy(k.data(), key.data(), key.size());
  return k;
}

// One step's output buffer, wiped afterwards: it held plaintext.
struct StepBuffer {
  std::array<uint8_t, wireguard::kBufferSize> bytes{};
  ~StepBuffer() { wireguard::wipe(bytes.data(), bytes.size()); }
};

// Failure becomes the error, Done an empty list, anything else a one-element list. encrypt_routed
// and tick use this and never ask the tunnel again.
std::expected<Actions, NetworkError> single(const TunnelResult& r) {
  auto a = WireGuardPeer::action(r);
  if (!a) return std::unexpected(a.error());
  Actions out;
  if (*a) out.push_back(std::move(**a));
  return out;
}

}  // namespace

Action& Action::operator=(const Action& other) {
  if (this != &other) {
    // The old bytes are wiped before being overwritten, so plaintext is cleared before the
    // vector's storage is reused or released.
    wireguard::wipe(bytes);
    kind = other.kind;
    bytes = other.bytes;
  }
  return *this;
}

Action& Action::operator=(Action&& other) noexcept {
  if (this != &other) {
    wireguard::wipe(bytes);
    kind = other.kind;
    // Whatever the moved-from action still holds is wiped by its own destructor.
    bytes = std::move(other.bytes);
  }
  return *this;
}

Action::~Action() { wireguard::wipe(bytes); }

WireGuardPeer::Shared WireGuardPeer::Shared::fresh() {
  return {std::make_shared<wireguard::SessionIndexTable>(), std::make_shared<wireguard::TimestampStore>()};
}

std::expected<WireGuardPeer, NetworkError> WireGuardPeer::create(const Key& private_key, const Key& peer_public_key,
                                                                 uint32_t index,
                                                                 std::shared_ptr<const wireguard::Clock> clock,
                                                                 const Shared& shared) {
  // An index from 2^24 upward (16'777'216, say) is refused before any tunnel exists.
  if (index > wireguard::kMaxTunnelIndex) return std::unexpected(NetworkError::invalid_configuration());
  // Null shared members are passed through as they are.
  wireguard::Tunnel::Settings settings{wireguard::kPersistentKeepalive, std::move(clock), shared.session_indices,
                                       shared.timestamps};
  return WireGuardPeer(
      std::make_unique<wireguard::Tunnel>(private_from(private_key), peer_public_key, index, std::move(settings)));
}

WireGuardPeer::Key WireGuardPeer::public_key(const Key& private_key) {
  return wireguard::x25519_public(private_from(private_key));
}

std::expected<std::optional<Action>, NetworkError> WireGuardPeer::action(const TunnelResult& result) {
  switch (result.kind) {
    case TunnelResult::Kind::Done: return std::nullopt;
    case TunnelResult::Kind::Error:
      return std::unexpected(NetworkError::wire_guard(std::string(wireguard::failure_name(result.failure))));
    case TunnelResult::Kind::WriteToNetwork:
      return Action{Action::Kind::Network, {result.bytes.begin(), result.bytes.end()}};
    case TunnelResult::Kind::WriteToTunnelV6:
      return Action{Action::Kind::Tunnel, {result.bytes.begin(), result.bytes.end()}};
    // Only IPv6 envelopes are carried, so a decrypted IPv4 packet is an error rather than a Tunnel
    // action.
    case TunnelResult::Kind::WriteToTunnelV4: return std::unexpected(NetworkError::invalid_packet());
  }
  // Reached only for a value outside the enumerators, and treated like Done.
  return std::nullopt;
}

std::expected<Actions, NetworkError> WireGuardPeer::encrypt_routed(std::span<const uint8_t> packet,
                                                                   const ZuziLease& source,
                                                                   const ZuziLease& destination) {
  std::vector<uint8_t> envelope = seal(packet, source, destination);
  // An empty result from seal means no envelope was built; it never reaches the tunnel.
  if (envelope.empty()) return std::unexpected(NetworkError::invalid_packet());
  StepBuffer buffer;
  auto actions = single(tunnel_->encapsulate(envelope, buffer.bytes));
  // The envelope is plaintext: it is wiped once single has copied the encrypted result out.
  wireguard::wipe(envelope);
  return actions;
}

std::expected<Actions, NetworkError> WireGuardPeer::tick() {
  StepBuffer buffer;
  return single(tunnel_->update_timers(buffer.bytes));
}

std::expected<Actions, NetworkError> WireGuardPeer::receive(const std::optional<wireguard::IpAddress>& source,
                                                            std::span<const uint8_t> datagram,
                                                            const wireguard::OpenedInitiation* opened) {
  // For example, 31 or 2049 bytes fail here untouched, while 32 and 2048 reach decapsulate.
  if (datagram.size() < wireguard::kKeepaliveSize || datagram.size() > wireguard::kBufferSize) {
    return std::unexpected(NetworkError::invalid_packet());
  }
  Actions actions;
  // The lambda scopes the first buffer so it is wiped as soon as action has copied from it.
  auto first = [&] {
    StepBuffer buffer;
    return action(tunnel_->decapsulate(source, datagram, buffer.bytes, opened));
  }();
  if (!first) return std::unexpected(first.error());
  // The datagram was consumed with nothing to send or deliver, as a keepalive is.
  if (!*first) return actions;
  actions.push_back(std::move(**first));
  // Each Network action may be followed by more (the packets that waited
  // for the handshake); the tunnel hands them out one per empty call, and
  // never more than it holds, so this ends.
  while (actions.back().kind == Action::Kind::Network) {
    StepBuffer buffer;
    // An empty datagram asks for the next waiting packet, and opened is not passed again. After a
    // response with five packets waiting, this yields a keepalive and then five data messages.
    auto next = action(tunnel_->decapsulate(source, {}, buffer.bytes));
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    actions.push_back(std::move(**next));
  }
  return actions;
}

}  // namespace verdanook::network
