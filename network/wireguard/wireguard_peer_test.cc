#include "network/wireguard/wireguard_peer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "network/envelope.h"
#include "network/wireguard/dispatch.h"
#include "network/wireguard/messages.h"
#include "network/wireguard/test_support.h"
#include "tests/support/testing.h"

namespace verdanook::network {
namespace {

using namespace std::chrono_literals;
using wireguard::Duration;
using wireguard::test::FakeClock;
using wireguard::test::ipv6_packet;
using wireguard::test::test_key;

uint32_t type_of(const Action& a) { return a.bytes.size() >= 4 ? wireguard::load_le32(a.bytes.data()) : 0; }

ZuziLease lease(uint8_t n) {
  std::array<uint8_t, 16> s{}, g{};
  s[15] = n;
  g[15] = static_cast<uint8_t>(n + 100);
  return ZuziLease{common::Uuid(s), n, common::Uuid(g)};
}

std::string error_text(const std::expected<Actions, NetworkError>& r) {
  return r ? std::string("no error") : r.error().message();
}

std::string wg_error(std::string_view name) { return "WireGuard rejected the packet: " + std::string(name); }

// Two planets, A and B, with tunnels to each other on one fake clock.
class WireGuardPeerPair : public ::testing::Test {
 protected:
  WireGuardPeerPair()
      : clock_(std::make_shared<FakeClock>()),
        a_(*WireGuardPeer::create(test_key(1), WireGuardPeer::public_key(test_key(2)), 7, clock_)),
        b_(*WireGuardPeer::create(test_key(2), WireGuardPeer::public_key(test_key(1)), 9, clock_)) {}

  void reset() {
    a_ = *WireGuardPeer::create(test_key(1), WireGuardPeer::public_key(test_key(2)), 7, clock_);
    b_ = *WireGuardPeer::create(test_key(2), WireGuardPeer::public_key(test_key(1)), 9, clock_);
  }

  // Seals and encrypts one packet from A's moon to B's moon.
  Actions send(WireGuardPeer& from, const std::vector<uint8_t>& packet) {
    auto r = from.encrypt_routed(packet, src_, dst_);
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : Actions{};
  }
  Actions deliver(WireGuardPeer& to, const Action& a) {
    auto r = to.receive(wireguard::IpAddress::v4(127, 0, 0, 1), a.bytes);
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : Actions{};
  }
  std::vector<uint8_t> envelope(const std::vector<uint8_t>& packet) { return seal(packet, src_, dst_); }

  // Completes a handshake started by `initiator` with one packet that waited
  // for it; checks every message on the way.
  void handshake(WireGuardPeer& initiator, WireGuardPeer& responder) {
    auto packet = ipv6_packet(20, 0x11);
    Actions init = send(initiator, packet);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(type_of(init[0]), 1u);
    EXPECT_EQ(init[0].bytes.size(), wireguard::kInitiationSize);
    Actions response = deliver(responder, init[0]);
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(type_of(response[0]), 2u);
    EXPECT_EQ(response[0].bytes.size(), wireguard::kResponseSize);
    Actions after = deliver(initiator, response[0]);
    ASSERT_EQ(after.size(), 2u);  // keepalive, then the packet that waited
    EXPECT_EQ(after[0].bytes.size(), wireguard::kKeepaliveSize);
    EXPECT_EQ(type_of(after[1]), 4u);
    EXPECT_TRUE(deliver(responder, after[0]).empty());
    Actions got = deliver(responder, after[1]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Action{Action::Kind::Tunnel, envelope(packet)}));
  }

  std::shared_ptr<FakeClock> clock_;
  WireGuardPeer a_;
  WireGuardPeer b_;
  ZuziLease src_ = lease(1);
  ZuziLease dst_ = lease(2);
};

TEST_F(WireGuardPeerPair, HandshakeFromEitherSideCarriesDataBothWays) {
  for (bool a_starts : {true, false}) {
    SCOPED_TRACE(a_starts ? "A initiates" : "B initiates");
    reset();
    WireGuardPeer& i = a_starts ? a_ : b_;
    WireGuardPeer& r = a_starts ? b_ : a_;
    handshake(i, r);
    // The responder may send once the initiator's first message confirmed.
    auto back = ipv6_packet(300, 0x22);
    Actions data = send(r, back);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(type_of(data[0]), 4u);
    Actions got = deliver(i, data[0]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, envelope(back));
    clock_->advance(10s);  // spaced past the flood guard for the next round
  }
}

// Both sides start at once: each answers the other's initiation and takes
// the answer to its own, so both deliver what waited without a retry, and
// traffic keeps flowing both ways across the next handshake.
TEST_F(WireGuardPeerPair, CrossedInitiationsCompleteWithoutARetry) {
  for (bool a_answers_first : {true, false}) {
    SCOPED_TRACE(a_answers_first ? "A answers first" : "B answers first");
    reset();
    clock_->advance(1s);
    Actions ia = send(a_, ipv6_packet(10, 1));
    Actions ib = send(b_, ipv6_packet(10, 2));
    ASSERT_EQ(ia.size(), 1u);
    ASSERT_EQ(ib.size(), 1u);
    ASSERT_EQ(type_of(ia[0]), 1u);
    ASSERT_EQ(type_of(ib[0]), 1u);
    Actions ra, rb;
    if (a_answers_first) {
      ra = deliver(a_, ib[0]);
      rb = deliver(b_, ia[0]);
    } else {
      rb = deliver(b_, ia[0]);
      ra = deliver(a_, ib[0]);
    }
    ASSERT_EQ(ra.size(), 1u);
    ASSERT_EQ(rb.size(), 1u);
    ASSERT_EQ(type_of(ra[0]), 2u);
    // Each answer completes the other side's initiation: a keepalive, then
    // the packet that waited.
    Actions after_a = deliver(a_, rb[0]);
    Actions after_b = deliver(b_, ra[0]);
    ASSERT_EQ(after_a.size(), 2u);
    ASSERT_EQ(after_b.size(), 2u);
    EXPECT_EQ(after_a[0].bytes.size(), wireguard::kKeepaliveSize);
    EXPECT_TRUE(deliver(b_, after_a[0]).empty());
    EXPECT_TRUE(deliver(a_, after_b[0]).empty());
    EXPECT_EQ(deliver(b_, after_a[1]).at(0).bytes, envelope(ipv6_packet(10, 1)));
    EXPECT_EQ(deliver(a_, after_b[1]).at(0).bytes, envelope(ipv6_packet(10, 2)));
    EXPECT_FALSE(a_.tunnel().initiation_pending());
    EXPECT_FALSE(b_.tunnel().initiation_pending());

    // Traffic both ways, then past the rekey (each side's next packet after
    // 120 s starts a handshake; the two cross again, here delivered in turn).
    // One packet each way, on whatever session each side sends on now.
    auto exchange = [&](uint8_t tag) {
      auto to_b = send(a_, ipv6_packet(50, tag));
      auto to_a = send(b_, ipv6_packet(50, static_cast<uint8_t>(tag + 1)));
      ASSERT_EQ(to_b.size(), 1u);
      ASSERT_EQ(to_a.size(), 1u);
      EXPECT_EQ(deliver(b_, to_b[0]).at(0).kind, Action::Kind::Tunnel);
      EXPECT_EQ(deliver(a_, to_a[0]).at(0).kind, Action::Kind::Tunnel);
    };
    for (int round = 0; round < 2; ++round) {
      for (uint8_t n = 0; n < 3; ++n) exchange(static_cast<uint8_t>(3 + 2 * n));
      if (round == 1) break;
      clock_->advance(wireguard::kRekeyAfterTime + 1s);
      // Each send goes on the old session and asks for a rekey; the tick
      // sends the initiations, which are exchanged with their answers.
      exchange(20);
      // The timers may send a keepalive first; it is delivered on the way.
      auto initiation_of = [&](WireGuardPeer& from, WireGuardPeer& to) -> std::optional<Action> {
        for (int t = 0; t < 8; ++t) {
          auto r = from.tick();
          EXPECT_TRUE(r) << error_text(r);
          if (!r || r->empty()) continue;
          if (type_of(r->at(0)) == 1u) return r->at(0);
          EXPECT_TRUE(deliver(to, r->at(0)).empty());
        }
        return std::nullopt;
      };
      auto ta = initiation_of(a_, b_);
      auto tb = initiation_of(b_, a_);
      ASSERT_TRUE(ta && tb);
      // In the order each side's datagrams leave it.
      Actions answer_b = deliver(b_, *ta);
      Actions answer_a = deliver(a_, *tb);
      Actions from_a = deliver(a_, answer_b.at(0));
      Actions from_b = deliver(b_, answer_a.at(0));
      for (const Action& k : from_a) EXPECT_TRUE(deliver(b_, k).empty());
      for (const Action& k : from_b) EXPECT_TRUE(deliver(a_, k).empty());
    }
    clock_->advance(10s);  // past the flood guard for the next case
  }
}

TEST_F(WireGuardPeerPair, QueuedPacketsDrainInOrderAfterTheHandshake) {
  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t n = 0; n < 5; ++n) packets.push_back(ipv6_packet(16 + n, n));
  Actions init = send(a_, packets[0]);
  ASSERT_EQ(init.size(), 1u);
  for (size_t n = 1; n < packets.size(); ++n) EXPECT_TRUE(send(a_, packets[n]).empty());  // waiting
  Actions response = deliver(b_, init[0]);
  Actions out = deliver(a_, response.at(0));
  ASSERT_EQ(out.size(), 1 + packets.size());
  EXPECT_TRUE(deliver(b_, out[0]).empty());
  for (size_t n = 0; n < packets.size(); ++n) {
    Actions got = deliver(b_, out[n + 1]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, envelope(packets[n])) << n;
  }
}

TEST_F(WireGuardPeerPair, WaitingQueueKeepsTheNewestPackets) {
  const size_t sent = wireguard::kMaxQueuedPackets + 5;
  Actions init;
  for (size_t n = 0; n < sent; ++n) {
    Actions r = send(a_, ipv6_packet(8, static_cast<uint8_t>(n)));
    if (n == 0) init = r;
  }
  EXPECT_EQ(a_.tunnel().queued(), wireguard::kMaxQueuedPackets);
  Actions out = deliver(a_, deliver(b_, init.at(0)).at(0));
  ASSERT_EQ(out.size(), 1 + wireguard::kMaxQueuedPackets);
  Actions first = deliver(b_, out[1]);
  EXPECT_EQ(first.at(0).bytes, envelope(ipv6_packet(8, 5)));  // 0..4 dropped
}

TEST_F(WireGuardPeerPair, ReplayWindow) {
  handshake(a_, b_);
  std::vector<Action> msgs;
  for (int n = 0; n < 4; ++n) msgs.push_back(send(a_, ipv6_packet(8, static_cast<uint8_t>(n))).at(0));
  EXPECT_EQ(deliver(b_, msgs[0]).size(), 1u);
  EXPECT_EQ(error_text(b_.receive(std::nullopt, msgs[0].bytes)), wg_error("replayed counter"));
  // Reordered within the window: all accepted once.
  EXPECT_EQ(deliver(b_, msgs[3]).size(), 1u);
  EXPECT_EQ(deliver(b_, msgs[1]).size(), 1u);
  EXPECT_EQ(deliver(b_, msgs[2]).size(), 1u);
  EXPECT_EQ(error_text(b_.receive(std::nullopt, msgs[2].bytes)), wg_error("replayed counter"));
  // Too old: a message the window has slid past.
  Action old = send(a_, ipv6_packet(8)).at(0);
  Action last;
  for (uint64_t n = 0; n < wireguard::kReplayWindowSize; ++n) last = send(a_, ipv6_packet(0)).at(0);
  EXPECT_EQ(deliver(b_, last).size(), 1u);
  EXPECT_EQ(error_text(b_.receive(std::nullopt, old.bytes)), wg_error("replayed counter"));
}

TEST_F(WireGuardPeerPair, HandshakeRetriedEvery5sThenExpiresAt90s) {
  Actions init = send(a_, ipv6_packet(8));
  ASSERT_EQ(init.size(), 1u);
  EXPECT_TRUE(send(a_, ipv6_packet(8)).empty());  // one initiation per 5 s
  std::optional<NetworkError> error;
  Duration expired_at{};
  std::vector<Duration> retries;
  Duration start = clock_->now();
  while (clock_->now() - start < 100s && !error) {
    clock_->advance(250ms);
    auto r = a_.tick();
    if (!r) {
      error = r.error();
      expired_at = clock_->now() - start;
      break;
    }
    for (auto& a : *r) {
      EXPECT_EQ(type_of(a), 1u);
      retries.push_back(clock_->now() - start);
    }
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), wg_error("connection expired"));
  EXPECT_EQ(expired_at, 90s);
  Duration previous{};
  for (Duration t : retries) {
    EXPECT_GE(t - previous, 5s);
    EXPECT_LE(t - previous, 5s + wireguard::kMaxJitter + 250ms);
    previous = t;
  }
  EXPECT_GE(retries.size(), 15u);
  EXPECT_EQ(a_.tunnel().queued(), 0u);  // the waiting packets went with it
  // A later packet starts over (still at most one initiation per 5 s).
  clock_->advance(5s);
  Actions again = send(a_, ipv6_packet(8));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(type_of(again[0]), 1u);
}

// Both planets tick every 250 ms and deliver what they send to each other.
// After A's data, B answers with a passive keepalive at 10 s; from then on
// only the persistent keepalive flows, 25 s after the last message either
// way, and the first to fire resets the other's.
TEST_F(WireGuardPeerPair, PassiveThenPersistentKeepalives) {
  handshake(a_, b_);
  struct Event {
    Duration at;
    char from;
    size_t size;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  Duration start = clock_->now();
  while (clock_->now() - start < 70s) {
    clock_->advance(250ms);
    for (char who : {'A', 'B'}) {
      WireGuardPeer& from = who == 'A' ? a_ : b_;
      WireGuardPeer& to = who == 'A' ? b_ : a_;
      auto r = from.tick();
      ASSERT_TRUE(r) << error_text(r);
      for (auto& act : *r) {
        events.push_back({clock_->now() - start, who, act.bytes.size()});
        EXPECT_TRUE(deliver(to, act).empty());
      }
    }
  }
  const std::vector<Event> expected = {{10s, 'B', 32}, {35s, 'A', 32}, {60s, 'A', 32}};
  EXPECT_EQ(events, expected);
}

TEST_F(WireGuardPeerPair, RekeyAfter120sAndRejectAfter180s) {
  handshake(a_, b_);
  EXPECT_EQ(deliver(a_, send(b_, ipv6_packet(8)).at(0)).size(), 1u);  // B answers
  clock_->advance(119s);
  EXPECT_EQ(type_of(send(a_, ipv6_packet(8)).at(0)), 4u);
  auto quiet = a_.tick();
  ASSERT_TRUE(quiet);
  for (auto& a : *quiet) EXPECT_NE(type_of(a), 1u);
  clock_->advance(1s);  // the session is 120 s old: sending asks for a new one
  Action data = send(a_, ipv6_packet(8)).at(0);
  EXPECT_EQ(type_of(data), 4u);
  auto rekey = a_.tick();
  ASSERT_TRUE(rekey);
  ASSERT_EQ(rekey->size(), 1u);
  EXPECT_EQ(type_of((*rekey)[0]), 1u);
  // B never answers. At 180 s the old session is dead both ways.
  clock_->advance(60s);
  EXPECT_EQ(error_text(b_.receive(std::nullopt, data.bytes)), wg_error("expired session"));
  Actions late = send(a_, ipv6_packet(8));
  ASSERT_LE(late.size(), 1u);
  for (auto& a : late) EXPECT_EQ(type_of(a), 1u);  // never data on a dead session
  EXPECT_EQ(a_.tunnel().queued(), 1u);
}

TEST_F(WireGuardPeerPair, DatagramSizeLimits) {
  struct Case {
    size_t size;
    std::string error;
  };
  const Case cases[] = {
      {31, "invalid constellation packet"},
      {32, wg_error("unknown session index")},  // reaches the tunnel
      {2048, wg_error("unknown session index")},
      {2049, "invalid constellation packet"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d(c.size, 0);
    d[0] = 4;
    EXPECT_EQ(error_text(a_.receive(std::nullopt, d)), c.error) << c.size;
  }
  // An over-long datagram does not reach the tunnel: a handshake after it works.
  handshake(a_, b_);
}

TEST_F(WireGuardPeerPair, DecryptedEnvelopeIsTrimmedToItsIpv6Length) {
  handshake(a_, b_);
  for (size_t payload : {0, 1, 15, 16, 17, 1240}) {
    auto packet = ipv6_packet(payload);
    Action data = send(a_, packet).at(0);
    size_t sealed = envelope(packet).size();
    EXPECT_EQ(data.bytes.size(), 32 + (sealed + 15) / 16 * 16);  // padded on the wire
    Actions got = deliver(b_, data);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), sealed);
    EXPECT_TRUE(Envelope::parse(got[0].bytes)) << payload;
  }
}

TEST_F(WireGuardPeerPair, PacketsThatAreNotIpv6AreRefused) {
  // A raw tunnel with A's keys plays the sender, so it can send anything.
  auto clock = clock_;
  wireguard::Tunnel raw(wireguard::test::private_key(1), WireGuardPeer::public_key(test_key(2)), 3,
                        {wireguard::kPersistentKeepalive, clock});
  std::array<uint8_t, 2048> buf{};
  auto init = raw.encapsulate(ipv6_packet(0), buf);
  std::vector<uint8_t> init_bytes(init.bytes.begin(), init.bytes.end());
  Actions response = b_.receive(std::nullopt, init_bytes).value();
  std::array<uint8_t, 2048> buf2{};
  auto keepalive = raw.decapsulate(std::nullopt, response.at(0).bytes, buf2);
  ASSERT_EQ(keepalive.kind, wireguard::TunnelResult::Kind::WriteToNetwork);
  std::vector<uint8_t> ka(keepalive.bytes.begin(), keepalive.bytes.end());
  ASSERT_TRUE(b_.receive(std::nullopt, ka));
  auto waited = raw.decapsulate(std::nullopt, {}, buf2);  // the packet behind the handshake
  ASSERT_EQ(waited.kind, wireguard::TunnelResult::Kind::WriteToNetwork);
  std::vector<uint8_t> w(waited.bytes.begin(), waited.bytes.end());
  ASSERT_TRUE(b_.receive(std::nullopt, w));

  struct Case {
    std::vector<uint8_t> plain;
    std::string error;
  };
  std::vector<uint8_t> v4(28, 0);
  v4[0] = 0x45;
  v4[3] = 28;
  auto v6_short = ipv6_packet(10);
  v6_short[5] = 200;  // claims more payload than it has
  std::vector<uint8_t> v5(60, 0x50);
  const Case cases[] = {
      {v4, "invalid constellation packet"},
      {v6_short, wg_error("invalid packet")},
      {v5, wg_error("invalid packet")},
  };
  for (const Case& c : cases) {
    auto r = raw.encapsulate(c.plain, buf);
    ASSERT_EQ(r.kind, wireguard::TunnelResult::Kind::WriteToNetwork);
    std::vector<uint8_t> d(r.bytes.begin(), r.bytes.end());
    EXPECT_EQ(error_text(b_.receive(std::nullopt, d)), c.error);
  }
}

TEST(WireGuardPeer, IndexMustFitIn24Bits) {
  auto pub = WireGuardPeer::public_key(test_key(2));
  EXPECT_TRUE(WireGuardPeer::create(test_key(1), pub, 16'777'215));
  auto bad = WireGuardPeer::create(test_key(1), pub, 16'777'216);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), NetworkError::invalid_configuration());
}

// A rebuilt router makes new tunnels. With the timestamps it keeps across
// rebuilds, an initiation captured before the rebuild is refused; a tunnel
// that started from no timestamp would take it once, and the router would
// roam the peer to wherever the replay came from.
TEST(WireGuardPeer, InitiationReplayedToARebuiltRouterIsRefused) {
  auto clock = std::make_shared<FakeClock>();
  const auto a_public = WireGuardPeer::public_key(test_key(1));
  const auto b_public = WireGuardPeer::public_key(test_key(2));
  const auto from = wireguard::IpAddress::v4(127, 0, 0, 1);
  auto shared = WireGuardPeer::Shared::fresh();
  auto a = *WireGuardPeer::create(test_key(1), b_public, 7, clock);
  auto b = *WireGuardPeer::create(test_key(2), a_public, 9, clock, shared);
  auto init = a.encrypt_routed(ipv6_packet(20), lease(1), lease(2));
  ASSERT_TRUE(init && init->size() == 1u);
  auto answered = b.receive(from, init->at(0).bytes);
  ASSERT_TRUE(answered) << answered.error().message();
  clock->advance(1s);

  struct Case {
    const char* what;
    WireGuardPeer::Shared shared;
    std::string result;
  };
  const Case cases[] = {
      {"state kept across the rebuild", shared, wg_error("old timestamp")},
      {"nothing kept", {}, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rebuilt = *WireGuardPeer::create(test_key(2), a_public, 10, clock, c.shared);
    if (c.shared.session_indices) {
      EXPECT_EQ(rebuilt.tunnel().session_indices(), shared.session_indices);
    }
    EXPECT_EQ(error_text(rebuilt.receive(from, init->at(0).bytes)), c.result);
  }
}

TEST(WireGuardPeer, PublicKeyAgreesWithWgPubkey) {
  if (testing::run_command({"sh", "-c", "command -v wg"}).status != 0)
    GTEST_SKIP() << testing::machine_reason("wg (wireguard-tools) not installed");
  for (uint8_t seed : {1, 2, 200}) {
    auto priv = test_key(seed);  // not clamped: the key file holds raw bytes
    std::string b64(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), priv.data(), priv.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(44);
    auto pub = WireGuardPeer::public_key(priv);
    std::string ours(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(ours.data(), ours.size(), pub.data(), pub.size(), sodium_base64_VARIANT_ORIGINAL);
    ours.resize(44);
    auto r = testing::run_command({"sh", "-c", "printf '%s\\n' " + b64 + " | wg pubkey"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, ours + "\n");
  }
}

}  // namespace
}  // namespace verdanook::network
