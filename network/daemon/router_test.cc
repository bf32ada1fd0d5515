/*
 * Drives Router with stub tunnels, a fake clock, a recording UDP sender and undrained connection
 * channels. The tests check where each frame or datagram ends up, what is counted when one is
 * dropped, and what reload keeps. RouterTest builds one configuration of this planet with peers A
 * and B and links for moons 1 and 2. Each test makes routers from that configuration with make and
 * reads results back from FakeUdp, the frame sinks and the relay sink. The last test joins two
 * routers that use real WireGuard tunnels by moving each side's sent datagrams to the other.
 */
#include "network/daemon/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "common/os_error.h"
#include "network/envelope.h"
#include "network/packet.h"
#include "network/wireguard/messages.h"
#include "network/wireguard/test_support.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon {
namespace {

using namespace std::chrono_literals;
using wireguard::Endpoint;
using wireguard::IpAddress;
using wireguard::test::FakeClock;

namespace test {

// One connection's channel, as a listener would make it, with nobody
// writing it out: the test takes what the router put in.
template <class T>
class Sink {
 public:
  // context_ is declared before channel_, so it exists when the channel is built from it. It is
  // never run, so only take drains the channel.
  explicit Sink(size_t capacity)
      : channel_(std::make_shared<Channel>(context_, capacity)), shares_(std::make_shared<QueueShares>(capacity)) {}
  ConnectionSender<T> sender() const { return ConnectionSender<T>(channel_, shares_); }
  // The connection ends: its channel closes.
  void end() { channel_->close(); }
  // Everything queued so far, in order.
  std::vector<T> take() {
    std::vector<T> out;
    // try_receive returns false once the channel is empty, which ends the loop; values are kept in
    // arrival order.
    while (channel_->try_receive([&](asio::error_code, Queued<T> item) { out.push_back(std::move(item.value)); })) {
    }
    return out;
  }

 private:
  using Channel = typename ConnectionSender<T>::Channel;
  asio::io_context context_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<QueueShares> shares_;
};

using FrameSink = Sink<Frame>;
using RelaySink = Sink<RelayMessage>;

}  // namespace test

// Dereferences the parse result, so text must be a valid UUID.
common::Uuid id(const char* text) { return *common::Uuid::parse(text); }

const common::Uuid kPlanet = id("11111111-1111-4111-8111-111111111111");
const common::Uuid kPlanetA = id("22222222-2222-4222-8222-222222222222");
const common::Uuid kPlanetB = id("33333333-3333-4333-8333-333333333333");
const common::Uuid kStranger = id("44444444-4444-4444-8444-444444444444");  // not a peer
const common::Uuid kGroup = id("99999999-9999-4999-8999-999999999999");
const common::Uuid kGeneration = id("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");

// Gives each moon number its own UUID. n is truncated to one byte, and bytes 6 and 8 set the
// version-4 and variant bits of the UUID layout.
common::Uuid session(int n) {
  std::array<uint8_t, 16> b{};
  b[0] = 0x50;
  b[15] = static_cast<uint8_t>(n);
  b[6] = 0x40;
  b[8] = 0x80;
  return common::Uuid(b);
}

// Moons 1 and 2 live here, 3 on planet A, 4 on planet B, 5 on a planet that
// is no peer; all share one group.
ZuziRoute route(int n, const common::Uuid& owner, uint64_t epoch = 2) {
  // Every route shares one generation and group. The epoch defaults to 2, so a lease at epoch 1 is
  // stale against it.
  return ZuziRoute{session(n), owner, epoch, kGeneration, kGroup, true};
}
ZuziLease lease_of(const ZuziRoute& r) { return ZuziLease{r.session_id, r.lease_epoch, r.generation}; }

Endpoint endpoint(uint8_t last, uint16_t port) { return Endpoint{IpAddress::v4(127, 0, 0, last), port}; }
SocketAddress address(uint8_t last, uint16_t port) {
  return *SocketAddress::parse("127.0.0." + std::to_string(last) + ":" + std::to_string(port));
}

// An IPv6 packet from moon `from` to moon `to`.
std::vector<uint8_t> packet(int from, int to, size_t payload = 16) {
  // In an IPv6 header the source and destination address fields start at bytes 8 and 24, so those
  // fields are overwritten with the moons' addresses.
  auto p = wireguard::test::ipv6_packet(payload);
  const Address s = zuzi_address(session(from));
  const Address d = zuzi_address(session(to));
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return p;
}

// The packet framed with both sessions, as moon from's link would send it.
std::vector<uint8_t> frame(int from, int to) { return encode_frame(packet(from, to), session(from), session(to)); }

std::vector<uint8_t> message_of_type(uint32_t type, size_t size) {
  // The type is written little-endian into the first four bytes; every other byte stays at the
  // 0x5A filler.
  std::vector<uint8_t> m(size, 0x5A);
  m[0] = static_cast<uint8_t>(type);
  m[1] = static_cast<uint8_t>(type >> 8);
  m[2] = static_cast<uint8_t>(type >> 16);
  m[3] = static_cast<uint8_t>(type >> 24);
  return m;
}

// One scripted tunnel: encrypt_routed answers with a Network action holding
// "E" and the packet; receive and tick answer from their scripts.
struct StubTunnel final : PeerTunnel {
  Key public_key{};
  uint32_t index = 0;
  // By default receive refuses with an error, so a scan passes this tunnel by.
  std::function<std::expected<Actions, NetworkError>(std::span<const uint8_t>)> on_receive =
      [](std::span<const uint8_t>) { return std::unexpected(NetworkError::wire_guard("stub")); };
  Actions on_tick;
  // Each receive records its source address; nullopt marks a relayed datagram.
  std::vector<std::optional<IpAddress>> receive_sources;
  std::vector<std::vector<uint8_t>> encrypted;

  std::expected<Actions, NetworkError> encrypt_routed(std::span<const uint8_t> p, const ZuziLease& source,
                                                      const ZuziLease& destination) override {
    // Records the plaintext and both leases so tests can check what the router asked to encrypt.
    encrypted.emplace_back(p.begin(), p.end());
    last_source = source;
    last_destination = destination;
    std::vector<uint8_t> out{'E'};
    out.insert(out.end(), p.begin(), p.end());
    return Actions{Action{Action::Kind::Network, out}};
  }
  std::expected<Actions, NetworkError> tick() override { return on_tick; }
  std::expected<Actions, NetworkError> receive(const std::optional<IpAddress>& source,
                                               std::span<const uint8_t> datagram,
                                               const wireguard::OpenedInitiation*) override {
    receive_sources.push_back(source);
    return on_receive(datagram);
  }
  ZuziLease last_source, last_destination;
};

// Makes stubs and remembers them by tunnel index; offers every datagram to
// every peer in turn, as the plain algorithm does.
struct StubTunnels final : TunnelFactory {
  // Raw pointers to stubs the routers own; each stays valid while the router holding that tunnel
  // lives.
  std::map<uint32_t, StubTunnel*> made;
  std::expected<std::unique_ptr<PeerTunnel>, NetworkError> create(const Key&, const Key& pub, uint32_t index) override {
    auto t = std::make_unique<StubTunnel>();
    t->public_key = pub;
    t->index = index;
    made[index] = t.get();
    return t;
  }
  // Always Scan, so the router offers each datagram to every peer in identifier order until one
  // accepts.
  Dispatch dispatch(const Key&, std::span<const uint8_t>) override { return Dispatch{Dispatch::Kind::Scan}; }
};

struct FakeUdp final : DatagramSender {
  struct Sent {
    std::vector<uint8_t> bytes;
    Endpoint to;
  };
  std::vector<Sent> sent;
  // Records every datagram with its destination instead of sending it.
  void send_to(std::span<const uint8_t> d, const Endpoint& to) override { sent.push_back({{d.begin(), d.end()}, to}); }
};

Action network(std::vector<uint8_t> b) { return Action{Action::Kind::Network, std::move(b)}; }
Action tunnel(std::vector<uint8_t> b) { return Action{Action::Kind::Tunnel, std::move(b)}; }

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : links_dir_(dir_ / "links") {
    testing::make_dirs(links_dir_, 0700);
    key_file_ = dir_ / "planet.key";
    // This planet's key uses seed 1; later tests switch to seed 2 to change the private key.
    write_key(1);
    config_.revision = 1;
    config_.planet_id = kPlanet;
    config_.key_file = key_file_;
    config_.listen = address(1, 51820);
    config_.peers = {peer(kPlanetA, 10, address(2, 1000)), peer(kPlanetB, 11, address(3, 1000))};
    // Moon 5's owner is no peer, so frames to it are refused.
    config_.moons = {route(1, kPlanet), route(2, kPlanet), route(3, kPlanetA), route(4, kPlanetB), route(5, kStranger)};
    // Links 0 and 1 serve moons 1 and 2; connect and frames take these indices.
    config_.links = {link(1), link(2)};
  }

  void write_key(uint8_t seed) {
    auto k = wireguard::test::test_key(seed);
    ::unlink(key_file_.c_str());
    testing::write_file(key_file_, std::string(k.begin(), k.end()), 0600);
  }

  static config::Peer peer(const common::Uuid& pid, uint8_t key_seed, SocketAddress ep) {
    return config::Peer{pid, config::public_key_text(wireguard::test::test_key(key_seed)), ep};
  }
  config::Link link(int moon, const std::string& dir = "") const {
    ZuziLease l = lease_of(route(moon, kPlanet));
    // The socket name comes from the lease, so changing the lease's epoch changes the path too.
    return config::Link{(dir.empty() ? links_dir_ : dir) + "/" + l.socket_name(), l};
  }

  Router make(std::optional<Router> previous = std::nullopt) {
    // Every router shares tunnels_ and clock_, so stubs made for one router can be found again
    // after a reload.
    auto r = Router::reload(config_, std::move(previous), tunnels_, clock_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return std::move(*r);
  }

  // Connects the moon of link `i`: frames(i) gives what it was sent.
  void connect(size_t i) { senders_.insert_or_assign(path_key(config_.links[i].socket), sender_for(i)); }
  LinkSender sender_for(size_t i) {
    auto& sink = sinks_[i];
    // A sink is made once per index and then reused, so frames(i) after a later connect still
    // reads the same channel.
    if (!sink) sink = std::make_unique<test::FrameSink>(kLinkChannelCapacity);
    return sink->sender();
  }
  // An index that was never connected gives an empty result instead of creating a sink.
  std::vector<Frame> frames(size_t i) { return sinks_.contains(i) ? sinks_[i]->take() : std::vector<Frame>{}; }
  // A fresh relay connection: a dropped router closed the one before.
  void attach_relay(Router& r) {
    relay_sink_ = std::make_unique<test::RelaySink>(kRelayChannelCapacity);
    r.set_relay(relay_sink_->sender());
  }
  std::vector<RelayMessage> relayed() { return relay_sink_ ? relay_sink_->take() : std::vector<RelayMessage>{}; }

  StubTunnel& stub(const Router& r, const common::Uuid& pid) {
    // Finds the stub through the peer's current tunnel index, that is, the tunnel the router holds
    // now for that planet.
    return *tunnels_->made.at(r.peers().at(pid).tunnel_index);
  }

  testing::TempDir dir_;
  std::string links_dir_;
  std::string key_file_;
  config::Config config_;
  std::shared_ptr<StubTunnels> tunnels_ = std::make_shared<StubTunnels>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  FakeUdp udp_;
  LinkSenders senders_;
  std::map<size_t, std::unique_ptr<test::FrameSink>> sinks_;
  std::unique_ptr<test::RelaySink> relay_sink_;
};

TEST_F(RouterTest, FramesGoToTheLocalMoonOrTheOwnersTunnelOrNowhere) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool connected;
    enum { Local, ToA, Nothing } expect;
  };
  // Starts from a valid frame from moon 1 to moon 2 and replaces only its IPv6 source.
  std::vector<uint8_t> foreign_source = frame(1, 2);
  {
    // Moon 3's address as the IPv6 source, under moon 1's MAC and link.
    const Address other = zuzi_address(session(3));
    // 14 skips the frame header, and 8 reaches the IPv6 source field.
    std::copy(other.begin(), other.end(), foreign_source.begin() + 14 + 8);
  }
  const Case cases[] = {
      {"to a connected local moon", frame(1, 2), true, Case::Local},
      {"to a local moon not connected", frame(1, 2), false, Case::Nothing},
      {"to planet A's moon", frame(1, 3), true, Case::ToA},
      {"source address of another session", foreign_source, true, Case::Nothing},
      {"to a moon of a planet that is no peer", frame(1, 5), true, Case::Nothing},
      {"to an unknown moon", frame(1, 7), true, Case::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router for each case, with senders and sent datagrams cleared. frames(1) drains moon
    // 2's sink, so nothing carries from one case to the next.
    Router r = make();
    senders_.clear();
    udp_.sent.clear();
    if (c.connected) connect(1);
    r.frame(udp_, config_.links[0].socket, config_.links[0].lease, c.frame, senders_);
    const auto got = frames(1);
    if (c.expect == Case::Local) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], encode_frame(packet(1, 2), session(1), session(2)));
    } else {
      EXPECT_TRUE(got.empty());
    }
    // Only the planet-A case reaches a tunnel. The stub's output goes by UDP to A's configured
    // endpoint, and with no relay attached nothing else is sent.
    if (c.expect == Case::ToA) {
      StubTunnel& a = stub(r, kPlanetA);
      ASSERT_EQ(a.encrypted.size(), 1u);
      EXPECT_EQ(a.encrypted[0], packet(1, 3));
      EXPECT_EQ(a.last_source, config_.links[0].lease);
      EXPECT_EQ(a.last_destination, lease_of(route(3, kPlanetA)));
      ASSERT_EQ(udp_.sent.size(), 1u);
      EXPECT_EQ(udp_.sent[0].to, endpoint(2, 1000));
    } else {
      EXPECT_TRUE(udp_.sent.empty());
    }
  }
}

TEST_F(RouterTest, AFrameOnALinkPathWrittenDifferentlyIsTheSameLink) {
  Router r = make();
  connect(1);
  // A doubled separator and a "." component still name link 0's socket once path_key is applied.
  const std::string odd = links_dir_ + "//./" + config_.links[0].lease.socket_name();
  r.frame(udp_, odd, config_.links[0].lease, frame(1, 2), senders_);
  EXPECT_EQ(frames(1).size(), 1u);
}

TEST_F(RouterTest, RelayCopyOnlyWhenTheDirectPathIsOlderThanTenSeconds) {
  struct Case {
    const char* name;
    std::optional<wireguard::Duration> heard_ago;  // none: never heard directly
    bool relay;
    bool expect_copy;
  };
  const Case cases[] = {
      {"never heard, relay attached", std::nullopt, true, true},
      {"never heard, no relay", std::nullopt, false, false},
      {"9 s ago", 9s, true, false},
      {"exactly 10 s ago", 10s, true, false},
      {"10 s and 1 ns ago", 10s + 1ns, true, true},
      {"11 s ago", 11s, true, true},
      {"11 s ago, no relay", 11s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r = make();
    udp_.sent.clear();
    // With no relay attached, relayed() then reads nothing.
    relay_sink_.reset();
    if (c.relay) attach_relay(r);
    StubTunnel& a = stub(r, kPlanetA);
    // Hearing from A at its configured endpoint sets last_direct without moving the endpoint; the
    // clock then moves on by heard_ago.
    if (c.heard_ago) {
      a.on_receive = [](std::span<const uint8_t>) { return Actions{}; };
      r.datagram(udp_, message_of_type(4, 32), endpoint(2, 1000), senders_);
      clock_->advance(*c.heard_ago);
    }
    a.on_tick = {network({1, 2, 3})};
    // tick sends A's one Network action through send, the path that decides whether a relay copy
    // is made.
    r.tick(udp_);
    ASSERT_EQ(udp_.sent.size(), 1u);
    EXPECT_EQ(udp_.sent[0].to, endpoint(2, 1000));
    const auto copies = relayed();
    if (c.expect_copy) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(copies[0].planet, kPlanetA);
      EXPECT_EQ(copies[0].datagram, (std::vector<uint8_t>{1, 2, 3}));
    } else {
      EXPECT_TRUE(copies.empty());
    }
  }
}

TEST_F(RouterTest, DatagramsRoamExceptCookieReplies) {
  std::vector<uint8_t> not_quite_cookie = message_of_type(3, 64);
  not_quite_cookie[1] = 1;  // type 0x103: only all four bytes make type 3
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    Actions answer;
    bool roams;
  };
  const Case cases[] = {
      {"initiation answered by a response", message_of_type(1, 148), {network(message_of_type(2, 92))}, true},
      {"transport message", message_of_type(4, 64), {}, true},
      {"cookie reply", message_of_type(3, 64), {}, false},
      {"type 3 in the first byte only", not_quite_cookie, {}, true},
      {"answered with a cookie reply", message_of_type(1, 148), {network(message_of_type(3, 64))}, false},
      {"answered with a response, then a cookie reply",
       message_of_type(1, 148),
       {network(message_of_type(2, 92)), network(message_of_type(3, 64))},
       false},
  };
  // A source other than A's configured endpoint, so a roam shows up as a changed endpoint.
  const Endpoint moved = endpoint(9, 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r = make();
    attach_relay(r);
    udp_.sent.clear();
    // A comes first in identifier order and accepts, so every case is taken by A.
    stub(r, kPlanetA).on_receive = [&](std::span<const uint8_t>) { return c.answer; };
    r.datagram(udp_, c.datagram, moved, senders_);
    const Router::Peer& a = r.peers().at(kPlanetA);
    EXPECT_EQ(a.endpoint, c.roams ? moved : endpoint(2, 1000));
    EXPECT_EQ(a.last_direct.has_value(), c.roams);
    // Answers go straight back to the source, never through the relay.
    ASSERT_EQ(udp_.sent.size(), c.answer.size());
    for (const auto& s : udp_.sent) EXPECT_EQ(s.to, moved);
    EXPECT_TRUE(relayed().empty());
  }
}

TEST_F(RouterTest, ADatagramGoesToTheFirstPeerThatAcceptsIt) {
  Router r = make();
  StubTunnel& a = stub(r, kPlanetA);
  StubTunnel& b = stub(r, kPlanetB);
  b.on_receive = [](std::span<const uint8_t>) { return Actions{}; };
  r.datagram(udp_, message_of_type(4, 64), endpoint(7, 7), senders_);
  // A (lower identifier) refused it first; B accepted and roamed.
  EXPECT_EQ(a.receive_sources.size(), 1u);
  ASSERT_EQ(b.receive_sources.size(), 1u);
  EXPECT_EQ(b.receive_sources[0], IpAddress::v4(127, 0, 0, 7));
  EXPECT_EQ(r.peers().at(kPlanetB).endpoint, endpoint(7, 7));
  EXPECT_EQ(r.peers().at(kPlanetA).endpoint, endpoint(2, 1000));

  // Once A accepts, the scan stops at A.
  a.on_receive = [](std::span<const uint8_t>) { return Actions{}; };
  r.datagram(udp_, message_of_type(4, 64), endpoint(8, 8), senders_);
  EXPECT_EQ(b.receive_sources.size(), 1u);  // not offered once A accepted
}

// An envelope as planet A's tunnel would hand it over: from moon `from` to
// moon `to`, sealed under the given leases.
std::vector<uint8_t> envelope(int from, int to, const ZuziLease& source, const ZuziLease& destination) {
  return seal(packet(from, to), source, destination);
}

TEST_F(RouterTest, InboundEnvelopesNeedTheRoutesOwnersAndLeases) {
  const ZuziLease l3 = lease_of(route(3, kPlanetA));
  const ZuziLease l4 = lease_of(route(4, kPlanetB));
  const ZuziLease l1 = lease_of(route(1, kPlanet));
  ZuziLease l1_behind = l1;
  // One epoch behind the route's default epoch of 2.
  l1_behind.lease_epoch -= 1;
  ZuziLease l3_other_generation = l3;
  l3_other_generation.generation = session(99);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool delivered;
  };
  const Case cases[] = {
      {"A's moon to ours", envelope(3, 1, l3, l1), true},
      {"B's moon claimed by A", envelope(4, 1, l4, l1), false},
      {"destination epoch one behind", envelope(3, 1, l3, l1_behind), false},
      {"source generation differs", envelope(3, 1, l3_other_generation, l1), false},
      {"not an envelope", packet(3, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r = make();
    connect(0);
    // A's tunnel hands the case's bytes to the router as a decrypted envelope.
    stub(r, kPlanetA).on_receive = [&](std::span<const uint8_t>) { return Actions{tunnel(c.bytes)}; };
    // Sent from A's configured endpoint, so only the envelope varies between cases.
    r.datagram(udp_, message_of_type(4, 200), endpoint(2, 1000), senders_);
    const auto got = frames(0);
    if (c.delivered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], encode_frame(packet(3, 1), session(3), session(1)));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(RouterTest, RelayedDatagramsAnswerThroughTheRelayAndDoNotRoam) {
  Router r = make();
  attach_relay(r);
  connect(0);
  const ZuziLease l3 = lease_of(route(3, kPlanetA));
  const ZuziLease l1 = lease_of(route(1, kPlanet));
  StubTunnel& a = stub(r, kPlanetA);
  // One answer for the relay and one envelope for moon 1.
  a.on_receive = [&](std::span<const uint8_t>) { return Actions{network({7, 7}), tunnel(envelope(3, 1, l3, l1))}; };
  r.relayed(kPlanetA, message_of_type(1, 148), senders_);
  r.relayed(kStranger, message_of_type(1, 148), senders_);  // no such peer: dropped

  ASSERT_EQ(a.receive_sources.size(), 1u);
  EXPECT_EQ(a.receive_sources[0], std::nullopt);
  EXPECT_TRUE(udp_.sent.empty());
  const auto answers = relayed();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].planet, kPlanetA);
  EXPECT_EQ(answers[0].datagram, (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(frames(0).size(), 1u);
  // Relayed traffic never stamps last_direct.
  EXPECT_FALSE(r.peers().at(kPlanetA).last_direct.has_value());
}

TEST_F(RouterTest, DeliverUsesTheFirstLinkCarryingTheRoutesLease) {
  testing::make_dirs(dir_ / "second", 0700);
  // Link index 2 carries the same lease as link index 1, in another directory.
  config_.links.push_back(link(2, dir_ / "second"));  // a second link for moon 2
  Router r = make();
  // Only the second link is connected: the first is the one that counts.
  connect(2);
  // link_by_lease_ kept link index 1, which is not connected, so this packet is dropped as
  // Unreachable even though link index 2 is connected.
  r.deliver(packet(1, 2), session(1), session(2), senders_);
  EXPECT_TRUE(frames(2).empty());
  connect(1);
  r.deliver(packet(1, 2), session(1), session(2), senders_);
  EXPECT_EQ(frames(1).size(), 1u);
  EXPECT_TRUE(frames(2).empty());

  // A lease the route does not name (a stale epoch) is not served.
  config_.links[1].lease.lease_epoch = 1;
  // The socket path follows the new lease name.
  config_.links[1].socket = links_dir_ + "/" + config_.links[1].lease.socket_name();
  // Removes the second link, so only the stale link carries moon 2.
  config_.links.pop_back();
  Router stale = make();
  senders_.clear();
  connect(1);
  // The route still names epoch 2, so no link's lease matches.
  stale.deliver(packet(1, 2), session(1), session(2), senders_);
  EXPECT_TRUE(frames(1).empty());
}

// Moon 2's queue is not drained here (its writer is stalled, as on a busy
// machine): moon 1 floods it, then moon 6 sends it a burst as large as it
// may have waiting in the event channel beside that flood (a quarter of
// it), as the routing task hands on after a stall. Moon 1 loses what is
// beyond its share, moon 6 nothing, and each loss is counted for the moon
// that sent the frame.
TEST_F(RouterTest, AFloodLosesItsOwnFramesAtAFullQueueAndAQuietBurstStillGoesIn) {
  // Moon 6 becomes link index 2, a second sender into moon 2's queue.
  config_.moons.push_back(route(6, kPlanet));
  config_.links.push_back(link(6));
  Router r = make();
  connect(1);
  connect(2);
  DropCounts flood_drops, quiet_drops;
  // Different sources give the two moons separate shares of moon 2's queue and separate drop
  // counts.
  const TrafficOrigin flood{&flood_drops, 101}, quiet{&quiet_drops, 106};
  // Twice the queue's capacity from one source. With capacity C, the assertions below expect C/2
  // frames kept and 3C/2 counted as QueueFull.
  for (size_t i = 0; i < 2 * kLinkChannelCapacity; ++i) {
    r.frame(udp_, config_.links[0].socket, config_.links[0].lease, frame(1, 2), senders_, flood);
  }
  const size_t burst = kEventChannelCapacity / 4;
  for (size_t i = 0; i < burst; ++i) {
    r.frame(udp_, config_.links[2].socket, config_.links[2].lease, frame(6, 2), senders_, quiet);
  }
  const auto queued = frames(1);
  // Frames from moon 6 are told apart from the flood by their bytes.
  const auto from_quiet = std::count(queued.begin(), queued.end(), frame(6, 2));
  EXPECT_EQ(static_cast<size_t>(from_quiet), burst);
  EXPECT_EQ(queued.size() - burst, kLinkChannelCapacity / 2);
  EXPECT_EQ(flood_drops[Drop::QueueFull], 2 * kLinkChannelCapacity - kLinkChannelCapacity / 2);
  EXPECT_EQ(quiet_drops.total(), 0u);
  EXPECT_EQ(senders_.at(path_key(config_.links[1].socket)).shares()->queued(), 0u);  // taken: places back
}

// Every frame a link's moon sent and the router let go is counted for that
// moon, by why.
TEST_F(RouterTest, EachDroppedFrameIsCountedForItsSourceByReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool destination_connected;
    bool destination_ended;
    Drop why;
  };
  std::vector<uint8_t> bad = frame(1, 2);
  bad[12] = 0x08;  // not IPv6
  const Case cases[] = {
      {"an invalid frame", bad, true, false, Drop::Refused},
      {"to a moon of a planet that is no peer", frame(1, 5), true, false, Drop::Refused},
      {"to a local moon not connected", frame(1, 2), false, false, Drop::Unreachable},
      {"to a local moon whose connection ended", frame(1, 2), true, true, Drop::QueueClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r = make();
    senders_.clear();
    sinks_.clear();
    if (c.destination_connected) connect(1);
    // Ending the sink closes the channel behind a sender that is still registered, so the hand-off
    // reports Closed.
    if (c.destination_ended) sinks_.at(1)->end();
    DropCounts drops;
    r.frame(udp_, config_.links[0].socket, config_.links[0].lease, c.frame, senders_, TrafficOrigin{&drops, 1});
    EXPECT_EQ(drops[c.why], 1u);
    EXPECT_EQ(drops.total(), 1u);
  }
}

TEST_F(RouterTest, ReloadKeepsWhatDidNotChange) {
  Router first = make();
  attach_relay(first);
  StubTunnel* a = &stub(first, kPlanetA);
  StubTunnel* b = &stub(first, kPlanetB);
  // Planet A roams and is heard directly.
  a->on_receive = [](std::span<const uint8_t>) { return Actions{}; };
  first.datagram(udp_, message_of_type(4, 32), endpoint(9, 9), senders_);
  // A and B took indices 1 and 2 from the first reload.
  ASSERT_EQ(first.next_tunnel_index(), 3u);

  // Only the revision changes: everything stays.
  config_.revision = 2;
  // make passes first as the previous router; first is not used again.
  Router second = make(std::move(first));
  EXPECT_EQ(second.config().revision, 2u);
  EXPECT_EQ(&stub(second, kPlanetA), a);
  EXPECT_EQ(&stub(second, kPlanetB), b);
  EXPECT_EQ(second.peers().at(kPlanetA).endpoint, endpoint(9, 9));
  EXPECT_TRUE(second.peers().at(kPlanetA).last_direct.has_value());
  EXPECT_TRUE(second.relay().has_value());
  EXPECT_EQ(second.next_tunnel_index(), 3u);

  // B's key changes: B alone gets a new tunnel, with the next index.
  config_.peers[1] = peer(kPlanetB, 12, address(3, 1000));
  Router third = make(std::move(second));
  EXPECT_EQ(&stub(third, kPlanetA), a);
  // B's old tunnel is discarded; index 3 comes from the counter carried over.
  EXPECT_EQ(third.peers().at(kPlanetB).tunnel_index, 3u);
  EXPECT_EQ(third.next_tunnel_index(), 4u);
  EXPECT_EQ(third.peers().at(kPlanetA).endpoint, endpoint(9, 9));

  // A's configured endpoint changes: the roamed one gives way, the tunnel stays.
  config_.peers[0].endpoint = address(4, 4000);
  Router fourth = make(std::move(third));
  EXPECT_EQ(&stub(fourth, kPlanetA), a);
  EXPECT_EQ(fourth.peers().at(kPlanetA).endpoint, endpoint(4, 4000));
  EXPECT_EQ(fourth.peers().at(kPlanetA).configured_endpoint, address(4, 4000));
  // last_direct survives an endpoint change; only the endpoint resets.
  EXPECT_TRUE(fourth.peers().at(kPlanetA).last_direct.has_value());

  // A new private key: every tunnel is new; the relay and the counter stay.
  write_key(2);
  Router fifth = make(std::move(fourth));
  // Indices keep counting from 4; none is reused.
  EXPECT_EQ(fifth.peers().at(kPlanetA).tunnel_index, 4u);
  EXPECT_EQ(fifth.peers().at(kPlanetB).tunnel_index, 5u);
  EXPECT_FALSE(fifth.peers().at(kPlanetA).last_direct.has_value());
  EXPECT_EQ(fifth.peers().at(kPlanetA).endpoint, endpoint(4, 4000));
  EXPECT_TRUE(fifth.relay().has_value());
  EXPECT_EQ(fifth.public_key(), WireGuardPeer::public_key(wireguard::test::test_key(2)));

  // A peer that leaves is gone; one that comes back starts afresh.
  config_.peers.pop_back();
  Router sixth = make(std::move(fifth));
  EXPECT_EQ(sixth.peers().count(kPlanetB), 0u);
  config_.peers.push_back(peer(kPlanetB, 12, address(3, 1000)));
  Router seventh = make(std::move(sixth));
  // B's old index 5 is not reused: the counter gives 6.
  EXPECT_EQ(seventh.peers().at(kPlanetB).tunnel_index, 6u);
}

TEST_F(RouterTest, ReloadFailsOnTheKeyFileOrTheRoutingTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& key_file, config::Config&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"key file missing", [](const std::string& key, config::Config&) { ::unlink(key.c_str()); },
       common::os_error_text(ENOENT)},
      {"key file of 33 bytes",
       [](const std::string& key, config::Config&) {
         ::unlink(key.c_str());
         // One byte more than a 32-byte key.
         testing::write_file(key, std::string(33, 'k'), 0600);
       },
       "invalid constellation configuration"},
      {"two routes for one moon", [](const std::string&, config::Config& c) { c.moons.push_back(route(1, kPlanetA)); },
       "invalid constellation routing configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from key seed 1 and the saved configuration, and the configuration is
    // restored afterwards.
    write_key(1);
    config::Config saved = config_;
    c.change(key_file_, config_);
    auto r = Router::reload(config_, std::nullopt, tunnels_, clock_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    config_ = saved;
  }
}

// Two routers with real WireGuard tunnels, joined by a wire that carries
// each one's UDP datagrams to the other: the handshake and the data find
// their tunnel by the initiator's key and by session index.
TEST(RouterWireGuard, TwoPlanetsCarryAMoonsFrameBothWays) {
  testing::TempDir dir;
  testing::make_dirs(dir / "links", 0700);
  auto clock = std::make_shared<FakeClock>();
  const Endpoint ep_p = endpoint(1, 1001);
  const Endpoint ep_a = endpoint(2, 1002);
  auto key_p = wireguard::test::test_key(1);
  auto key_a = wireguard::test::test_key(2);
  testing::write_file(dir / "p.key", std::string(key_p.begin(), key_p.end()), 0600);
  testing::write_file(dir / "a.key", std::string(key_a.begin(), key_a.end()), 0600);

  // Each side configures the other as its one peer, at the address its datagrams will come from,
  // so the sources the pump passes match the configured endpoints.
  auto planet = [&](const common::Uuid& self, const std::string& key_file, const common::Uuid& other,
                    const Key& other_key, SocketAddress other_ep, int moon) {
    config::Config c;
    c.revision = 1;
    c.planet_id = self;
    c.key_file = key_file;
    c.peers = {config::Peer{other, config::public_key_text(other_key), other_ep}};
    c.moons = {route(1, kPlanet), route(3, kPlanetA)};
    ZuziLease l = lease_of(route(moon, self));
    c.links = {config::Link{dir / "links" + "/" + l.socket_name(), l}};
    // Each planet gets its own real factory; both share the fake clock.
    auto r = Router::reload(c, std::nullopt, wireguard_tunnels(clock), clock);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  // Both a third, unrelated peer on each side would change nothing; one is enough.
  Router p = planet(kPlanet, dir / "p.key", kPlanetA, key_a, address(2, 1002), 1);
  Router a = planet(kPlanetA, dir / "a.key", kPlanet, key_p, address(1, 1001), 3);

  test::FrameSink at_p(kLinkChannelCapacity), at_a(kLinkChannelCapacity);
  LinkSenders senders_p, senders_a;
  senders_p.insert_or_assign(path_key(p.config().links[0].socket), at_p.sender());
  senders_a.insert_or_assign(path_key(a.config().links[0].socket), at_a.sender());
  FakeUdp udp_p, udp_a;

  auto pump = [&] {
    // Bounded: a handshake and a few packets need far fewer rounds.
    for (int round = 0; round < 16 && (!udp_p.sent.empty() || !udp_a.sent.empty()); ++round) {
      // Moving the lists out lets each side's answers collect for the next round; clear gives the
      // moved-from vectors a known empty state.
      auto from_p = std::move(udp_p.sent);
      auto from_a = std::move(udp_a.sent);
      udp_p.sent.clear();
      udp_a.sent.clear();
      for (auto& s : from_p) {
        EXPECT_EQ(s.to, ep_a);
        a.datagram(udp_a, s.bytes, ep_p, senders_a);
      }
      for (auto& s : from_a) {
        EXPECT_EQ(s.to, ep_p);
        p.datagram(udp_p, s.bytes, ep_a, senders_p);
      }
    }
  };

  // P has no session with A yet; the pump carries the handshake and the data until both sides fall
  // quiet.
  p.frame(udp_p, p.config().links[0].socket, p.config().links[0].lease, frame(1, 3), senders_p);
  pump();
  const auto got_a = at_a.take();
  ASSERT_EQ(got_a.size(), 1u);
  EXPECT_EQ(got_a[0], encode_frame(packet(1, 3), session(1), session(3)));

  a.frame(udp_a, a.config().links[0].socket, a.config().links[0].lease, frame(3, 1), senders_a);
  pump();
  const auto got_p = at_p.take();
  ASSERT_EQ(got_p.size(), 1u);
  EXPECT_EQ(got_p[0], encode_frame(packet(3, 1), session(3), session(1)));
  // All traffic came by UDP, so both sides stamped last_direct.
  EXPECT_TRUE(p.peers().at(kPlanetA).last_direct.has_value());
  EXPECT_TRUE(a.peers().at(kPlanet).last_direct.has_value());
}

}  // namespace
}  // namespace verdanook::network::daemon
