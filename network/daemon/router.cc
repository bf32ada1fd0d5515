/*
 * Moves packets for one planet. Frames from local moons' links are decoded, then either queued for
 * another local moon or encrypted in the owning planet's tunnel and sent by UDP. Datagrams
 * arriving by UDP or through the relay are matched to one peer's tunnel: its Network actions are
 * sent back, and its Tunnel actions are checked against the routing table and lease fences before
 * being queued to a moon's link. reload builds each router from a configuration and the previous
 * router, carrying over the relay, drop counts, index counter and unchanged peers. The WireGuard
 * factory here picks one tunnel per datagram, by opening an initiation once or by session index.
 */
#include "network/daemon/router.h"

#include <chrono>
#include <cstring>

#include "common/path_components.h"
#include "network/envelope.h"
#include "network/packet.h"
#include "network/wireguard/crypto.h"
#include "network/wireguard/dispatch.h"
#include "network/wireguard/messages.h"

namespace verdanook::network::daemon {
namespace {

// A peer heard directly within this long gets no relay copy.
constexpr wireguard::Duration kDirectPathFresh = std::chrono::seconds(10);

// Forwards each PeerTunnel call unchanged to the one WireGuardPeer it owns, so the router holds
// real and stub tunnels through the same interface.
class WireGuardTunnel final : public PeerTunnel {
 public:
  explicit WireGuardTunnel(WireGuardPeer peer) : peer_(std::move(peer)) {}
  std::expected<Actions, NetworkError> encrypt_routed(std::span<const uint8_t> packet, const ZuziLease& source,
                                                      const ZuziLease& destination) override {
    return peer_.encrypt_routed(packet, source, destination);
  }
  std::expected<Actions, NetworkError> tick() override { return peer_.tick(); }
  std::expected<Actions, NetworkError> receive(const std::optional<wireguard::IpAddress>& source,
                                               std::span<const uint8_t> datagram,
                                               const wireguard::OpenedInitiation* opened) override {
    return peer_.receive(source, datagram, opened);
  }

 private:
  WireGuardPeer peer_;
};

// Every tunnel it creates gets the same Shared state, which is what lets dispatch look a session
// index up across all of them. The opener is cached per private key, so routers reloaded with the
// same key reuse it.
class WireGuardTunnels final : public TunnelFactory {
 public:
  explicit WireGuardTunnels(std::shared_ptr<const wireguard::Clock> clock)
      : clock_(std::move(clock)), shared_(WireGuardPeer::Shared::fresh()) {}

  std::expected<std::unique_ptr<PeerTunnel>, NetworkError> create(const Key& private_key, const Key& peer_public_key,
                                                                  uint32_t index) override {
    // The peer is built with the factory's clock and shared state; a failure, such as an index at
    // or above 2^24, comes back as the same error.
    auto peer = WireGuardPeer::create(private_key, peer_public_key, index, clock_, shared_);
    if (!peer) return std::unexpected(peer.error());
    return std::make_unique<WireGuardTunnel>(std::move(*peer));
  }

  Dispatch dispatch(const Key& private_key, std::span<const uint8_t> datagram) override {
    Dispatch d;
    // Initiations carry no receiver index, so the sender is found by opening the encrypted static
    // key with our private key. One open serves every peer instead of one attempt per tunnel.
    if (wireguard::is_initiation(datagram)) {
      auto opened = opener(private_key).open(datagram);
      // A datagram that fails to open leaves d at its default kind, Drop.
      if (!opened) return d;
      d.kind = Dispatch::Kind::ByKey;
      d.key = opened->initiator_static;
      // The opened initiation travels with the dispatch, so the chosen tunnel's receive can use it
      // instead of opening the message again.
      d.opened = std::move(opened);
      return d;
    }
    // Any other message is looked up by its receiver index in the indices every tunnel shares; an
    // unknown index also leaves the kind at Drop.
    if (auto index = wireguard::receiver_tunnel_index(*shared_.session_indices, datagram)) {
      d.kind = Dispatch::Kind::ByIndex;
      d.tunnel_index = *index;
    }
    return d;
  }

 private:
  // The opener for the router's key, made again only when the key changes.
  const wireguard::InitiationOpener& opener(const Key& private_key) {
    // Comparing with the stored key means the opener is built on the first call and rebuilt only
    // after a reload under a different private key.
    if (!opener_ || opener_key_ != private_key) {
      wireguard::PrivateKey k;
      // Copies Key's 32 bytes into the opener's own key type.
      std::memcpy(k.data(), private_key.data(), private_key.size());
      opener_.emplace(k);
      opener_key_ = private_key;
    }
    return *opener_;
  }

  std::shared_ptr<const wireguard::Clock> clock_;
  WireGuardPeer::Shared shared_;
  std::optional<wireguard::InitiationOpener> opener_;
  // The key opener_ was built from; it means something only while opener_ holds a value.
  Key opener_key_{};
};

wireguard::Instant now_on(const std::shared_ptr<const wireguard::Clock>& clock) { return clock->now(); }

// Only the two refusal outcomes are counted; any other hand-off result counts nothing.
void count_handoff(Handoff handoff, const TrafficOrigin& from) {
  if (handoff == Handoff::OverShare) from.dropped(Drop::QueueFull);
  if (handoff == Handoff::Closed) from.dropped(Drop::QueueClosed);
}

}  // namespace

// Splitting into components and joining them again is what makes differently written paths to one
// socket, such as a//./b and a/b, give one key.
std::string path_key(std::string_view path) { return common::join_components(common::path_components(path)); }

std::shared_ptr<TunnelFactory> wireguard_tunnels(std::shared_ptr<const wireguard::Clock> clock) {
  // A null clock falls back to the system clock, as reload does.
  if (!clock) clock = wireguard::system_clock();
  return std::make_shared<WireGuardTunnels>(std::move(clock));
}

bool is_cookie_reply(std::span<const uint8_t> message) {
  // The size check keeps load_le32 within the message. All four little-endian bytes are compared,
  // so 03 01 00 00 reads as 0x103 and is not a cookie reply.
  return message.size() > 3 &&
         wireguard::load_le32(message.data()) == static_cast<uint32_t>(wireguard::MessageType::CookieReply);
}

// std::array moves by copying, so a moved-from router still holds the key bytes, and its own
// destructor wipes them as well.
Router::~Router() { wireguard::wipe(private_key_.data(), private_key_.size()); }

std::expected<Router, common::IoError> Router::reload(config::Config config, std::optional<Router> previous,
                                                      std::shared_ptr<TunnelFactory> tunnels,
                                                      std::shared_ptr<const wireguard::Clock> clock) {
  // The key file is read once per reload. If the read fails, this returns at once and the previous
  // router is destroyed with the argument, unused.
  auto key = config::private_key(config.key_file);
  if (!key) return std::unexpected(key.error());

  std::optional<RelaySender> relay;
  std::shared_ptr<DropCounts> drops;
  uint32_t next_index = 1;
  std::map<common::Uuid, Peer> taken;
  // The relay sender, the drop counts and the index counter always carry over. Peers carry over
  // only under the same private key, since every old tunnel was built with the old key.
  if (previous) {
    relay = std::move(previous->relay_);
    drops = std::move(previous->drops_);
    next_index = previous->next_index_;
    if (previous->private_key_ == *key) taken = std::move(previous->peers_);
    // Resetting here destroys the old router, which wipes its key copy.
    previous.reset();
  }
  if (!clock) clock = wireguard::system_clock();

  std::map<common::Uuid, Peer> peers;
  for (const config::Peer& configured : config.peers) {
    auto public_key = config::public_key(configured.public_key);
    if (!public_key) return std::unexpected(public_key.error());
    // A peer is kept only when both its identifier and its public key match. On a key mismatch the
    // extracted node is destroyed at the end of this if, taking its tunnel with it, and a fresh
    // tunnel is made below.
    if (auto old = taken.extract(configured.id); !old.empty() && old.mapped().public_key == *public_key) {
      Peer& kept = old.mapped();
      // A changed configured endpoint replaces any roamed endpoint while last_direct stays as it
      // was; an unchanged one keeps wherever the peer last roamed to.
      if (kept.configured_endpoint != configured.endpoint) {
        kept.endpoint = configured.endpoint.endpoint();
        kept.configured_endpoint = configured.endpoint;
      }
      peers.insert(std::move(old));
      continue;
    }
    // New tunnels take the counter's next value, and the counter advances only on success, so
    // indices are never reused. With A=1 and B=2 kept, a B with a new key gets 3 and the counter
    // becomes 4.
    auto tunnel = tunnels->create(*key, *public_key, next_index);
    // A tunnel error becomes an IoError with its message; the previous router is already gone, so
    // nothing of it survives this return.
    if (!tunnel) return std::unexpected(common::IoError::own(tunnel.error().message()));
    Peer fresh;
    fresh.tunnel = std::move(*tunnel);
    fresh.tunnel_index = next_index++;
    fresh.endpoint = configured.endpoint.endpoint();
    fresh.configured_endpoint = configured.endpoint;
    fresh.public_key = *public_key;
    peers.insert_or_assign(configured.id, std::move(fresh));
  }
  // Peers absent from the new configuration are destroyed here.
  taken.clear();

  auto table = RoutingTable::create(config.planet_id, config.moons);
  if (!table) return std::unexpected(common::IoError::own(table.error().message()));

  Router router(std::move(config), std::move(*table));
  router.peers_ = std::move(peers);
  router.private_key_ = *key;
  // The local key copy is wiped once the router holds the key.
  wireguard::wipe(key->data(), key->size());
  router.relay_ = std::move(relay);
  router.drops_ = std::move(drops);
  router.next_index_ = next_index;
  router.tunnels_ = std::move(tunnels);
  router.clock_ = std::move(clock);
  const auto& links = router.config_.links;
  // link_keys_ keeps each link's path key by configuration index. Both lookup maps store indices,
  // and deliver_to turns an index back into the key of the senders map.
  for (size_t i = 0; i < links.size(); ++i) {
    router.link_keys_.push_back(path_key(links[i].socket));
    router.link_by_path_.emplace(router.link_keys_.back(), i);
    const ZuziLease& lease = links[i].lease;
    // emplace leaves an existing entry in place, so when two links carry one lease, the first in
    // configuration order wins.
    router.link_by_lease_.emplace(std::tuple{lease.session_id, lease.lease_epoch, lease.generation}, i);
  }
  return router;
}

const config::Link* Router::link_at(std::string_view path) const {
  // The path is normalized the same way as at build time, so differently written paths to one
  // socket find the same link.
  auto it = link_by_path_.find(path_key(path));
  return it == link_by_path_.end() ? nullptr : &config_.links[it->second];
}

void Router::frame(DatagramSender& udp, std::string_view path, const ZuziLease&, std::span<const uint8_t> frame,
                   const LinkSenders& senders, const TrafficOrigin& from) {
  // A path with no link, a frame that fails to decode and a frame the table will not route are
  // each counted as Refused for from.
  const config::Link* link = link_at(path);
  if (!link) return from.dropped(Drop::Refused);
  // Decoding checks against the session of the link's own lease; the lease argument is not read
  // here.
  auto packet = decode_frame(frame, link->lease.session_id);
  if (!packet) return from.dropped(Drop::Refused);
  // outbound yields the source and destination routes. It refuses, for example, a packet whose
  // IPv6 source belongs to another session or whose destination is no known moon.
  auto pair = table_.outbound(link->lease, *packet);
  if (!pair) return from.dropped(Drop::Refused);
  const ZuziRoute& destination = pair->destination;
  // A destination owned by this planet goes straight to that moon's link and is counted for the
  // same origin.
  if (destination.owner_id == config_.planet_id) {
    deliver_to(packet->bytes, pair->source.session_id, destination, senders, from);
    return;
  }
  auto peer = peers_.find(destination.owner_id);
  // A destination owned by a planet that is not a configured peer is refused.
  if (peer == peers_.end()) return from.dropped(Drop::Refused);
  const ZuziLease to{destination.session_id, destination.lease_epoch, destination.generation};
  auto actions = peer->second.tunnel->encrypt_routed(packet->bytes, link->lease, to);
  if (!actions) return from.dropped(Drop::Refused);
  // Only Network actions go out. Each is sent to the peer's current endpoint, with a relay copy
  // when the direct path is stale.
  for (const Action& action : *actions) {
    if (action.kind == Action::Kind::Network) send(udp, peer->second, peer->first, action.bytes, from);
  }
}

void Router::datagram(DatagramSender& udp, std::span<const uint8_t> datagram, const wireguard::Endpoint& source,
                      const LinkSenders& senders) {
  // The factory picks the kind: for Scan every peer may be tried; for ByIndex and ByKey, at most
  // one.
  Dispatch dispatch = tunnels_->dispatch(private_key_, datagram);
  std::optional<std::expected<Actions, NetworkError>> accepted;
  std::map<common::Uuid, Peer>::iterator peer = peers_.end();
  // offer records the first successful receive and its peer; a tunnel that returns an error leaves
  // both untouched.
  auto offer = [&](std::map<common::Uuid, Peer>::iterator candidate, const wireguard::OpenedInitiation* opened) {
    auto result = candidate->second.tunnel->receive(source.address, datagram, opened);
    if (!result) return false;
    accepted = std::move(result);
    peer = candidate;
    return true;
  };
  switch (dispatch.kind) {
    case Dispatch::Kind::Drop: return planets().dropped(Drop::Refused);
    case Dispatch::Kind::Scan:
      for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (offer(it, nullptr)) break;
      }
      break;
    case Dispatch::Kind::ByIndex:
      for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        // If this tunnel refuses, no other is tried; an index has one owner, so there is no other
        // candidate.
        if (it->second.tunnel_index == dispatch.tunnel_index) {
          offer(it, nullptr);
          break;
        }
      }
      break;
    case Dispatch::Kind::ByKey:
      for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (it->second.public_key == dispatch.key) {
          offer(it, dispatch.opened ? &*dispatch.opened : nullptr);
          break;
        }
      }
      break;
  }
  // No peer accepted it, so it is counted as a refused datagram from another planet.
  if (peer == peers_.end()) return planets().dropped(Drop::Refused);
  const Actions& actions = **accepted;

  // A cookie reply proves nothing about where the peer is: it may come from
  // anyone who saw our initiation, and answering with one means the sender
  // was not yet trusted.
  bool roams = !is_cookie_reply(datagram);
  // A Network answer that is itself a cookie reply also cancels the roam, even when it follows
  // other answers such as a response.
  for (const Action& action : actions) {
    if (action.kind == Action::Kind::Network && is_cookie_reply(action.bytes)) roams = false;
  }
  // Roaming moves the peer's endpoint to the datagram's source and stamps last_direct, which also
  // stops send from making relay copies for the next 10 seconds.
  if (roams) {
    peer->second.endpoint = source;
    peer->second.last_direct = now_on(clock_);
  }
  const common::Uuid id = peer->first;
  for (const Action& action : actions) {
    if (action.kind == Action::Kind::Network) {
      // Answers go back to the address the datagram came from rather than through send, so they
      // never get a relay copy, whether or not the endpoint roamed.
      udp.send_to(action.bytes, source);
    } else {
      // Tunnel actions carry decrypted envelopes for local moons.
      inbound(id, action.bytes, senders);
    }
  }
}

void Router::relayed(const common::Uuid& id, std::span<const uint8_t> datagram, const LinkSenders& senders) {
  auto peer = peers_.find(id);
  if (peer == peers_.end()) return planets().dropped(Drop::Refused);
  // With no source address the tunnel learns nothing about where the peer is, and endpoint and
  // last_direct stay as they were.
  auto actions = peer->second.tunnel->receive(std::nullopt, datagram, nullptr);
  if (!actions) return planets().dropped(Drop::Refused);
  for (const Action& action : *actions) {
    if (action.kind == Action::Kind::Tunnel) {
      inbound(id, action.bytes, senders);
    } else {
      // Every action that is not Tunnel goes back through the relay alone, never by UDP.
      relay_send(RelayMessage{id, action.bytes}, from_peer(id));
    }
  }
}

void Router::tick(DatagramSender& udp) {
  for (auto& [id, peer] : peers_) {
    auto actions = peer.tunnel->tick();
    // A tunnel whose tick fails is skipped; the rest still run in identifier order.
    if (!actions) continue;
    for (const Action& action : *actions) {
      if (action.kind == Action::Kind::Network) send(udp, peer, id, action.bytes, from_peer(id));
    }
  }
}

void Router::send(DatagramSender& udp, Peer& peer, const common::Uuid& id, std::span<const uint8_t> datagram,
                  const TrafficOrigin& from) {
  // The UDP send always happens; the relay copy is extra.
  udp.send_to(datagram, peer.endpoint);
  if (!relay_) return;
  // The bound is inclusive: a peer heard exactly 10 s ago gets no copy, and one heard 10 s and 1
  // ns ago does.
  if (peer.last_direct && now_on(clock_) - *peer.last_direct <= kDirectPathFresh) return;
  // The span is copied into the message because the message outlives this call in the relay queue.
  relay_send(RelayMessage{id, std::vector<uint8_t>(datagram.begin(), datagram.end())}, from);
}

void Router::relay_send(RelayMessage message, const TrafficOrigin& from) {
  if (!relay_) return;
  count_handoff(relay_->try_send(std::move(message), from.source), from);
}

TrafficOrigin Router::from_peer(const common::Uuid& id) const {
  auto peer = peers_.find(id);
  // Unknown identifiers get source 0. Known ones get kPeerSources combined with the tunnel index,
  // so each peer has its own drop source and queue share.
  return TrafficOrigin{drops_.get(),
                       peer == peers_.end() ? 0 : TrafficOrigin::kPeerSources | peer->second.tunnel_index};
}

void Router::inbound(const common::Uuid& id, std::span<const uint8_t> bytes, const LinkSenders& senders) {
  auto envelope = Envelope::parse(bytes);
  if (!envelope) return planets().dropped(Drop::Refused);
  // The table refuses routes that do not put the sending moon on planet id, such as a moon of B
  // arriving through A's tunnel.
  auto pair = table_.inbound(id, envelope->packet);
  if (!pair) return planets().dropped(Drop::Refused);
  // A packet sealed under an older or newer lease than the routes name is
  // fenced here, on either end.
  if (envelope->source_epoch != pair->source.lease_epoch || envelope->source_generation != pair->source.generation ||
      envelope->destination_epoch != pair->destination.lease_epoch ||
      envelope->destination_generation != pair->destination.generation) {
    // For example, an envelope sealed at destination epoch 1 against a route at epoch 2 ends here.
    return planets().dropped(Drop::Refused);
  }
  // Counted for the peer, so a peer flooding a moon's queue loses its own packets there.
  deliver_to(envelope->packet.bytes, pair->source.session_id, pair->destination, senders, from_peer(id));
}

void Router::deliver(std::span<const uint8_t> packet, const common::Uuid& source, const common::Uuid& destination,
                     const LinkSenders& senders) {
  // Two routes for one session are refused, so the table's route is the
  // first in `moons` with that session.
  const ZuziRoute* route = table_.find(zuzi_address(destination));
  // A route whose session differs from the one asked for means the address resolved to another
  // session. That case and no route at all both count as Unreachable.
  if (!route || route->session_id != destination) return planets().dropped(Drop::Unreachable);
  deliver_to(packet, source, *route, senders, planets());
}

void Router::deliver_to(std::span<const uint8_t> packet, const common::Uuid& source, const ZuziRoute& destination,
                        const LinkSenders& senders, const TrafficOrigin& from) {
  // Looked up by the route's full lease, so a link under an older epoch or another generation than
  // the route names is not served.
  auto link = link_by_lease_.find(std::tuple{destination.session_id, destination.lease_epoch, destination.generation});
  if (link == link_by_lease_.end()) return from.dropped(Drop::Unreachable);
  auto sender = senders.find(link_keys_[link->second]);
  // A link not connected here counts as Unreachable; a full or closed queue is counted by
  // count_handoff.
  if (sender == senders.end()) return from.dropped(Drop::Unreachable);
  count_handoff(sender->second.try_send(encode_frame(packet, source, destination.session_id), from.source), from);
}

}  // namespace verdanook::network::daemon
