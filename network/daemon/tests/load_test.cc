// verdanook-network under a flood of hostile and useless input on every
// socket it owns, while two of its moons keep talking.
//
// The flood is a fixed number of rounds, each a fixed number of items, so it
// stops by itself whatever the machine's speed; nothing here is timed. Per
// round:
//   UDP   garbage of every size (empty to well over the largest datagram),
//         well-formed headers of each message type with nonsense inside,
//         genuine handshake initiations from a configured peer (each one
//         costs the daemon its key agreements and an answer), from 127.0.0.1
//         and from another loopback address;
//   links valid frames between two flood moons (one of which never reads,
//         so its channel stays full), frames to another group, with a
//         foreign source MAC, with garbage inside a valid length, then
//         lengths that end the connection (short, oversize), half a frame
//         then a hang-up, and a storm of connections opened and dropped;
//   relay datagrams from the configured peer and from an unknown planet,
//         empty messages, lengths that end the connection, half a message
//         then a hang-up, and a reconnect storm.
// Meanwhile moons one and two exchange frames without pause; every exchange
// must get through (the daemon may drop single frames while its channels
// are full, so each is resent until it arrives, within a generous
// deadline). Afterwards they still talk, the flood moons and the relay
// client are served again, and the daemon's resident memory after the last
// round is within a generous bound of what it was after the first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "network/constants.h"
#include "network/daemon/config.h"
#include "network/daemon/testing/fake_relay_client.h"
#include "network/daemon/tests/daemon_harness.h"
#include "network/wireguard/wireguard_peer.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon::harness {
namespace {

namespace vt = verdanook::testing;
using namespace std::chrono_literals;
using daemon::testing::FakeRelayClient;

constexpr int kRounds = 5;  // the first warms up
constexpr int kDatagramsPerRound = 3000;
constexpr int kInitiationsPerRound = 150;
constexpr int kFramesPerRound = 6000;
constexpr int kRelayMessagesPerRound = 2000;
constexpr int kStormConnections = 40;
// Resident memory may move this much between the first round and the last:
// well above allocator noise (a fraction of a MiB), about half of what
// keeping every flood frame the daemon reads would cost over the measured
// rounds.
constexpr long kRssGrowthBoundKib = 8 * 1024;

std::vector<uint8_t> prefixed(uint32_t length, std::span<const uint8_t> body) {
  std::vector<uint8_t> out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

common::UniqueFd udp_socket(const char* address) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
  return fd;
}

class Flood {
 public:
  Flood(const Planet& planet, const Moon& sender, const Moon& sink, const Moon& stranger, const Planet& peer,
        uint16_t port)
      : planet_(planet), sender_(sender), sink_(sink), stranger_(stranger), peer_(peer) {
    daemon_.sin_family = AF_INET;
    daemon_.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &daemon_.sin_addr);
    auto key = config::private_key(peer.key_path());
    if (key) peer_key_ = *key;
    daemon_key_ = own_public_key(planet);
  }

  // One round; false (with the reason) when the test's own side failed.
  bool round(std::string& why) {
    if (!datagrams(why) || !link_frames(why) || !link_abuse(why) || !relay(why)) return false;
    return true;
  }

  // Reads what the sink moon was sent until nothing more comes.
  void drain_sink() {
    for (int i = 0; i < 100000 && sink_host_; ++i) {
      if (!sink_host_->read_frame(200ms)) break;
    }
  }

  FakeVmHost* sink_host() { return sink_host_ ? &*sink_host_ : nullptr; }

 private:
  static WireGuardPeer::Key own_public_key(const Planet& planet) {
    WireGuardPeer::Key key{};
    auto own = config::private_key(planet.key_path());
    if (own) key = WireGuardPeer::public_key(*own);
    return key;
  }

  std::vector<uint8_t> noise(size_t size) {
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(random_());
    return out;
  }
  size_t between(size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(random_); }

  // A genuine initiation from the configured peer, as a fresh tunnel sends it.
  std::vector<uint8_t> initiation() {
    auto tunnel = WireGuardPeer::create(peer_key_, daemon_key_, static_cast<uint32_t>(between(1, 1000)));
    if (!tunnel) return {};
    auto actions = tunnel->encrypt_routed(packet(sink_.lease.session_id, sender_.lease.session_id, "x"), sink_.lease,
                                          sender_.lease);
    if (!actions || actions->empty()) return {};
    return (*actions)[0].bytes;
  }

  std::vector<uint8_t> garbage_datagram(int i) {
    switch (i % 6) {
      case 0: return noise(between(0, 2100));
      case 1: return noise(between(2049, 9000));  // longer than any datagram
      default: {
        // A message type's header with nonsense after it.
        static constexpr size_t kSizes[] = {148, 92, 64, 32};
        const uint8_t type = static_cast<uint8_t>(1 + i % 4);
        std::vector<uint8_t> d = noise(type == 4 ? between(32, 1500) : kSizes[type - 1]);
        d[0] = type;
        d[1] = d[2] = d[3] = 0;
        return d;
      }
    }
  }

  bool datagrams(std::string& why) {
    common::UniqueFd here = udp_socket("127.0.0.1"), elsewhere = udp_socket("127.0.0.3");
    if (!here) return why = "no UDP socket", false;
    for (int i = 0; i < kDatagramsPerRound; ++i) {
      const auto d = garbage_datagram(i);
      const int fd = (i % 3 == 0 && elsewhere) ? elsewhere.get() : here.get();
      // A full receive buffer drops datagrams; that is part of the flood.
      (void)::sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&daemon_), sizeof daemon_);
    }
    for (int i = 0; i < kInitiationsPerRound; ++i) {
      const auto d = initiation();
      if (d.empty()) return why = "no initiation made", false;
      const int fd = (i % 2 == 0 && elsewhere) ? elsewhere.get() : here.get();
      (void)::sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&daemon_), sizeof daemon_);
    }
    return true;
  }

  std::expected<FakeVmHost, common::IoError> connect(const Moon& m) {
    return FakeVmHost::connect(planet_.link_path(m.lease), vt::kPatience);
  }

  bool link_frames(std::string& why) {
    if (!sink_host_) {
      auto sink = connect(sink_);
      if (!sink) return why = "sink moon: " + sink.error().message(), false;
      sink_host_.emplace(std::move(*sink));
    }
    auto host = connect(sender_);
    if (!host) return why = "flood moon: " + host.error().message(), false;
    const auto s = sender_.lease.session_id;
    std::vector<uint8_t> burst;
    for (int i = 0; i < kFramesPerRound; ++i) {
      std::vector<uint8_t> f;
      switch (i % 5) {
        case 0:
        case 1:  // valid, to a moon that reads only between rounds
          f = frame(s, sink_.lease.session_id, std::string(between(0, kMaxPacketSize - kIpv6HeaderSize), 'v'));
          break;
        case 2:  // another group
          f = frame(s, stranger_.lease.session_id, "denied");
          break;
        case 3:  // a source MAC that is not this moon's
          f = frame(s, sink_.lease.session_id, "foreign");
          f[kMacSize + 1] ^= 0x40;
          break;
        default:  // garbage inside a valid length
          f = noise(between(kMinFrameSize, kMaxFrameSize));
          break;
      }
      const auto p = prefixed(static_cast<uint32_t>(f.size()), f);
      burst.insert(burst.end(), p.begin(), p.end());
      if (burst.size() > (64u << 10) || i + 1 == kFramesPerRound) {
        if (!host->send_bytes(burst)) return why = "the daemon closed a valid link connection", false;
        burst.clear();
      }
    }
    // A short length ends this connection; the listener goes on.
    if (!host->send_bytes(prefixed(kMinFrameSize - 1, noise(kMinFrameSize - 1)))) {
      return why = "link closed before the short length", false;
    }
    if (!host->wait_closed(vt::kPatience)) return why = "a short frame did not end the link connection", false;
    return true;
  }

  bool link_abuse(std::string& why) {
    // An oversize length, with nothing behind it.
    auto host = connect(sender_);
    if (!host) return why = "flood moon after a short frame: " + host.error().message(), false;
    (void)host->send_bytes(prefixed(0xFFFFFFFFu, {}));
    if (!host->wait_closed(vt::kPatience)) return why = "an oversize length did not end the connection", false;
    // Half a frame, then gone; half a length, then gone.
    for (const size_t sent : {size_t{600}, size_t{0}}) {
      auto half = connect(sender_);
      if (!half) return why = "flood moon after a hang-up: " + half.error().message(), false;
      auto bytes = prefixed(kMaxFrameSize, noise(sent));
      if (sent == 0) bytes.resize(2);
      (void)half->send_bytes(bytes);
      half->close();
    }
    // Connections dropped as soon as made (most wait in the backlog).
    for (int i = 0; i < kStormConnections; ++i) {
      auto gone = connect(i % 2 ? sender_ : stranger_);
      if (!gone) return why = "storm: " + gone.error().message(), false;
    }
    return true;
  }

  bool relay(std::string& why) {
    const std::string path = *planet_.relay_socket;
    auto client = FakeRelayClient::connect(path, vt::kPatience);
    if (!client) return why = "relay: " + client.error().message(), false;
    std::vector<uint8_t> burst;
    for (int i = 0; i < kRelayMessagesPerRound; ++i) {
      std::vector<uint8_t> body;
      if (i % 7 == 6) {
        burst.insert(burst.end(), 4, 0);  // empty message, skipped
        continue;
      }
      const common::Uuid& from = i % 2 ? peer_.id() : stranger_.lease.session_id;  // a planet nobody knows
      body.assign(from.bytes().begin(), from.bytes().end());
      const auto d = i % 10 == 0 ? initiation() : garbage_datagram(i);
      if (d.size() < 32 || d.size() > 2048) continue;
      body.insert(body.end(), d.begin(), d.end());
      const auto p = prefixed(static_cast<uint32_t>(body.size()), body);
      burst.insert(burst.end(), p.begin(), p.end());
      if (burst.size() > (64u << 10)) {
        if (!client->send_bytes(burst)) return why = "the daemon closed a valid relay connection", false;
        burst.clear();
      }
    }
    if (!client->send_bytes(burst)) return why = "the daemon closed a valid relay connection", false;
    // Too short for a datagram: this connection ends.
    (void)client->send_bytes(prefixed(47, noise(47)));
    if (!client->wait_closed(vt::kPatience)) return why = "a short relay message did not end the connection", false;
    // Too long, then half a message and a hang-up, then a storm.
    auto again = FakeRelayClient::connect(path, vt::kPatience);
    if (!again) return why = "relay after a short message: " + again.error().message(), false;
    (void)again->send_bytes(prefixed(2065, {}));
    if (!again->wait_closed(vt::kPatience)) return why = "an oversize relay length did not end the connection", false;
    auto half = FakeRelayClient::connect(path, vt::kPatience);
    if (!half) return why = "relay after an oversize length: " + half.error().message(), false;
    (void)half->send_bytes(prefixed(1000, noise(500)));
    half->close();
    for (int i = 0; i < kStormConnections; ++i) {
      auto gone = FakeRelayClient::connect(path, vt::kPatience);
      if (!gone) return why = "relay storm: " + gone.error().message(), false;
    }
    return true;
  }

  const Planet& planet_;
  const Moon sender_, sink_, stranger_;
  const Planet& peer_;
  sockaddr_in daemon_{};
  WireGuardPeer::Key peer_key_{}, daemon_key_{};
  std::optional<FakeVmHost> sink_host_;
  std::mt19937 random_{20261214};
};

TEST(DaemonLoad, KeepsRoutingThroughAFloodWithFlatMemory) {
  vt::TempDir dir;
  const std::string runs = dir / "runs";
  vt::make_dirs(runs, 0700);
  const common::Uuid group = planet_id(200);
  Planet p(dir / "a", planet_id(1));
  Planet peer(dir / "q", planet_id(2));
  const Moon one = moon(1, p.id(), group), two = moon(2, p.id(), group);
  const Moon sender = moon(3, p.id(), group), sink = moon(4, p.id(), group);
  const Moon stranger = moon(5, p.id(), planet_id(201));
  for (const Moon& m : {one, two, sender, sink, stranger}) {
    p.moons.push_back(m.route());
    p.links.push_back(m.lease);
  }
  p.relay_socket = p.links_dir() + "/relay.sock";
  p.add_peer(peer, "127.0.0.1:9");
  p.write();
  std::string why;
  auto d = start_daemon(p, runs, &why);
  ASSERT_TRUE(d) << why;
  const uint16_t port = static_cast<uint16_t>(std::stoi(d->ready.listen.substr(d->ready.listen.rfind(':') + 1)));

  auto a = FakeVmHost::connect(p.link_path(one.lease), vt::kPatience);
  auto b = FakeVmHost::connect(p.link_path(two.lease), vt::kPatience);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(deliver(*a, *b, one, two, "before"));

  // The exchange runs on its own thread for as long as the flood lasts.
  struct Talk {
    std::atomic<bool> flooding{true};
    std::atomic<bool> failed{false};
    std::atomic<int> exchanges{0};
    std::thread thread;
    // Stops and joins it however the test ends.
    ~Talk() { stop(); }
    void stop() {
      flooding = false;
      if (thread.joinable()) thread.join();
    }
  } talk;
  talk.thread = std::thread([&] {
    for (int i = 0; i < 1000000 && talk.flooding.load(); ++i) {
      const std::string text = "exchange " + std::to_string(i);
      if (!deliver(*a, *b, one, two, text + " there") || !deliver(*b, *a, two, one, text + " back")) {
        talk.failed = true;
        return;
      }
      ++talk.exchanges;
    }
  });

  Flood flood(p, sender, sink, stranger, peer, port);
  long after_warm_up = -1;
  for (int round = 0; round < kRounds && !talk.failed; ++round) {
    ASSERT_TRUE(flood.round(why)) << "round " << round << ": " << why;
    ASSERT_TRUE(d->process.running()) << "round " << round << ": " << d->process.err();
    flood.drain_sink();
    if (round == 0) after_warm_up = resident_kib(d->process.pid());
  }
  const long after_flood = resident_kib(d->process.pid());
  talk.stop();
  ASSERT_FALSE(talk.failed) << "an exchange between moons one and two did not get through";
  RecordProperty("exchanges_during_flood", talk.exchanges.load());
  RecordProperty("rss_after_warm_up_kib", static_cast<int>(after_warm_up));
  RecordProperty("rss_after_flood_kib", static_cast<int>(after_flood));
  ASSERT_GT(after_warm_up, 0);
  EXPECT_LE(after_flood - after_warm_up, kRssGrowthBoundKib)
      << "resident memory grew from " << after_warm_up << " KiB to " << after_flood << " KiB";

  // Afterwards: the moons still talk, the flood moons are served again, the
  // relay client is taken in, and the daemon is still the one that started.
  EXPECT_TRUE(deliver(*a, *b, one, two, "after"));
  EXPECT_TRUE(deliver(*b, *a, two, one, "after, back"));
  auto again = FakeVmHost::connect(p.link_path(sender.lease), vt::kPatience);
  ASSERT_TRUE(again && flood.sink_host());
  EXPECT_TRUE(deliver(*again, *flood.sink_host(), sender, sink, "flood moon, served again"));
  auto relay = FakeRelayClient::connect(*p.relay_socket, vt::kPatience);
  ASSERT_TRUE(relay);
  EXPECT_TRUE(relay->send(peer.id(), std::vector<uint8_t>(64, 4)));
  EXPECT_TRUE(relay->wait_consumed(vt::kPatience));
  EXPECT_TRUE(d->process.running()) << d->process.err();
  EXPECT_EQ(read_ready(p.ready_path())->pid, d->process.pid());
  EXPECT_EQ(d->process.err(), "");
}

}  // namespace
}  // namespace verdanook::network::daemon::harness
