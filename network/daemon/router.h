// The Router: the routing state of the configuration in force, and the code
// that moves every packet between local moons, other planets and the relay.
//
//   link frame  -> frame    -> decode, outbound -> deliver (a local moon)
//                                              -> encrypt_routed -> send
//   UDP datagram -> datagram -> the one peer it belongs to -> receive
//                     Network actions: back to the source address
//                     Tunnel actions: inbound -> deliver
//   relay datagram -> relayed -> receive -> Network back to the relay only
//   tick        -> every peer's timers -> send
//   send        -> UDP to the current endpoint, plus a relay copy when the
//                  peer was not heard directly for more than 10 s
//
// A router is built by reload from a loaded configuration and the router
// before it (consumed either way); links then reconciles the listeners the
// routing task keeps outside the router. Nothing here prints: every refused
// or undeliverable packet is dropped and leaves the state as it was, and is
// counted for where it came from (drops.h). A packet handed to a connection
// takes a place in its queue as its source's (a link, or a peer), so a
// source flooding one moon loses its own packets there (event.h).
//
// A datagram is handed to the one tunnel that can accept it instead of to
// each in turn: responses, cookie replies and transport messages name a
// session index that belongs to one tunnel, and an initiation's encrypted
// static key names its sender (opened once with our key, not once per
// peer). Peer keys are unique and an index has one owner, so the peer found
// is the first that would have accepted it in a scan by identifier.
//
// Only the routing task calls a router: nothing here is thread-safe. The
// UDP sends wait; hand-offs to connections never do.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/os_error.h"
#include "common/uuid.h"
#include "network/daemon/config.h"
#include "network/daemon/event.h"
#include "network/daemon/socket_address.h"
#include "network/lease.h"
#include "network/network_error.h"
#include "network/policy.h"
#include "network/wireguard/clock.h"
#include "network/wireguard/endpoint.h"
#include "network/wireguard/noise.h"
#include "network/wireguard/wireguard_peer.h"

namespace verdanook::network::daemon {

using Key = std::array<uint8_t, 32>;

// A link socket path as a map key: paths that differ only by repeated or
// trailing separators or interior "." components give the same key.
std::string path_key(std::string_view path);

// The router's view of one remote planet's tunnel: WireGuardPeer in the
// daemon, a stub in tests. Same contracts as WireGuardPeer's calls.
class PeerTunnel {
 public:
  virtual ~PeerTunnel() = default;
  virtual std::expected<Actions, NetworkError> encrypt_routed(std::span<const uint8_t> packet, const ZuziLease& source,
                                                              const ZuziLease& destination) = 0;
  virtual std::expected<Actions, NetworkError> tick() = 0;
  virtual std::expected<Actions, NetworkError> receive(const std::optional<wireguard::IpAddress>& source,
                                                       std::span<const uint8_t> datagram,
                                                       const wireguard::OpenedInitiation* opened) = 0;
};

// Where a UDP datagram goes.
struct Dispatch {
  enum class Kind : uint8_t {
    Scan,      // offer it to every peer in identifier order (stub tunnels)
    Drop,      // no tunnel can accept it
    ByIndex,   // the tunnel created with `tunnel_index`
    ByKey,     // the peer whose public key is `key`, with `opened`
  };
  Kind kind = Kind::Drop;
  uint32_t tunnel_index = 0;
  Key key{};
  std::optional<wireguard::OpenedInitiation> opened;
};

// Makes the tunnels and finds the one a datagram belongs to. The daemon
// keeps one for its whole life: it holds the state every tunnel of every
// router shares (session indices, accepted handshake timestamps).
class TunnelFactory {
 public:
  virtual ~TunnelFactory() = default;
  // InvalidConfiguration when `index` is 2^24 or more.
  virtual std::expected<std::unique_ptr<PeerTunnel>, NetworkError> create(const Key& private_key,
                                                                          const Key& peer_public_key,
                                                                          uint32_t index) = 0;
  virtual Dispatch dispatch(const Key& private_key, std::span<const uint8_t> datagram) = 0;
};

// WireGuardPeer tunnels on the given clock (null: the system clocks).
std::shared_ptr<TunnelFactory> wireguard_tunnels(std::shared_ptr<const wireguard::Clock> clock = nullptr);

// Sends UDP datagrams for the router; waits until the datagram is handed
// to the system. Failures are the router's to ignore, so none is reported.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual void send_to(std::span<const uint8_t> datagram, const wireguard::Endpoint& destination) = 0;
};

// The connected moons' frame senders by path_key of their link socket.
using LinkSenders = std::map<std::string, LinkSender>;

class Router {
 public:
  // The router's state of one remote planet.
  struct Peer {
    std::unique_ptr<PeerTunnel> tunnel;
    uint32_t tunnel_index = 0;
    std::optional<wireguard::Instant> last_direct;  // last accepted UDP datagram
    wireguard::Endpoint endpoint;       // where datagrams go now
    SocketAddress configured_endpoint;  // as the configuration gives it
    Key public_key{};
  };

  // Reads the private key (the one read of this reload: public_key() gives
  // the ready file's key from it) and builds the router. From `previous`
  // it takes the relay sender, the tunnel index counter and, when the
  // private key is unchanged, every peer whose identifier and key are
  // unchanged. `previous` is gone either way. Errors: the key file's, the
  // configuration's, or InvalidConfiguration's text (index 2^24 or a bad
  // routing table).
  static std::expected<Router, common::IoError> reload(config::Config config, std::optional<Router> previous,
                                                       std::shared_ptr<TunnelFactory> tunnels,
                                                       std::shared_ptr<const wireguard::Clock> clock = nullptr);

  Router(Router&&) noexcept = default;
  Router& operator=(Router&&) noexcept = default;
  ~Router();  // wipes the private key

  // A frame from the moon on the link at `path` under `lease`; what it
  // loses is counted for `from`.
  void frame(DatagramSender& udp, std::string_view path, const ZuziLease& lease, std::span<const uint8_t> frame,
             const LinkSenders& senders, const TrafficOrigin& from = {});
  // A UDP datagram (at most 2048 bytes) from `source`.
  void datagram(DatagramSender& udp, std::span<const uint8_t> datagram, const wireguard::Endpoint& source,
                const LinkSenders& senders);
  // A datagram the relay brought from planet `peer`.
  void relayed(const common::Uuid& peer, std::span<const uint8_t> datagram, const LinkSenders& senders);
  // Every tunnel's timers, in identifier order.
  void tick(DatagramSender& udp);
  // The packet inside an envelope the tunnel of `peer` decrypted.
  void inbound(const common::Uuid& peer, std::span<const uint8_t> envelope, const LinkSenders& senders);
  // Frames the packet from `source` to `destination` for the destination
  // moon's link connection, if it is connected here under its current lease.
  void deliver(std::span<const uint8_t> packet, const common::Uuid& source, const common::Uuid& destination,
               const LinkSenders& senders);

  const config::Config& config() const { return config_; }
  const RoutingTable& table() const { return table_; }
  const std::map<common::Uuid, Peer>& peers() const { return peers_; }
  const Key& private_key() const { return private_key_; }
  Key public_key() const { return WireGuardPeer::public_key(private_key_); }
  uint32_t next_tunnel_index() const { return next_index_; }

  const std::optional<RelaySender>& relay() const { return relay_; }
  void set_relay(std::optional<RelaySender> sender) { relay_ = std::move(sender); }

  // Where the losses of datagrams from other planets and of the router's
  // own sends are counted (kept by reload, like the relay sender).
  void set_drops(std::shared_ptr<DropCounts> drops) { drops_ = std::move(drops); }

  // The link the router knows at `path` (component-wise), or nullptr.
  const config::Link* link_at(std::string_view path) const;

 private:
  Router(config::Config config, RoutingTable table) : config_(std::move(config)), table_(std::move(table)) {}

  void send(DatagramSender& udp, Peer& peer, const common::Uuid& id, std::span<const uint8_t> datagram,
            const TrafficOrigin& from);
  void deliver_to(std::span<const uint8_t> packet, const common::Uuid& source, const ZuziRoute& destination,
                  const LinkSenders& senders, const TrafficOrigin& from);
  void relay_send(RelayMessage message, const TrafficOrigin& from);
  // Traffic from other planets: counted in drops_, a source per peer.
  TrafficOrigin planets() const { return TrafficOrigin{drops_.get()}; }
  TrafficOrigin from_peer(const common::Uuid& id) const;

  config::Config config_;
  RoutingTable table_;
  std::map<common::Uuid, Peer> peers_;
  Key private_key_{};
  std::optional<RelaySender> relay_;
  std::shared_ptr<DropCounts> drops_;
  uint32_t next_index_ = 1;
  std::shared_ptr<TunnelFactory> tunnels_;
  std::shared_ptr<const wireguard::Clock> clock_;
  // path_key of each link socket -> its link; a lease -> its first link in
  // configuration order (what deliver's scan of the links would find).
  std::vector<std::string> link_keys_;
  std::unordered_map<std::string, size_t> link_by_path_;
  std::map<std::tuple<common::Uuid, uint64_t, common::Uuid>, size_t> link_by_lease_;
};

// Whether a WireGuard message is a cookie reply: longer than 3 bytes and
// of type 3 (all four type bytes).
bool is_cookie_reply(std::span<const uint8_t> message);

}  // namespace verdanook::network::daemon
