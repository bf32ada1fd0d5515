#include "network/wireguard/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "network/wireguard/dispatch.h"
#include "network/wireguard/test_support.h"

namespace verdanook::network::wireguard {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::ipv6_packet;
using test::private_key;

Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Three planets on one fake clock: A and B have tunnels to each other, C has
// one to B that B does not know about.
class WireGuardTunnel : public ::testing::Test {
 protected:
  WireGuardTunnel()
      : clock_(std::make_shared<FakeClock>()),
        a_(private_key(1), x25519_public(private_key(2)), 1, {kPersistentKeepalive, clock_}),
        b_(private_key(2), x25519_public(private_key(1)), 2, {kPersistentKeepalive, clock_}),
        c_(private_key(3), x25519_public(private_key(2)), 3, {kPersistentKeepalive, clock_}) {}

  struct Out {
    TunnelResult::Kind kind;
    std::vector<uint8_t> bytes;
    Failure failure;
  };
  static Out copy(const TunnelResult& r) { return {r.kind, {r.bytes.begin(), r.bytes.end()}, r.failure}; }

  Out encapsulate(Tunnel& t, const std::vector<uint8_t>& packet) { return copy(t.encapsulate(packet, buf_)); }
  Out decapsulate(Tunnel& t, const std::vector<uint8_t>& datagram, const OpenedInitiation* opened = nullptr) {
    return copy(t.decapsulate(std::nullopt, datagram, buf_, opened));
  }
  Out tick(Tunnel& t) { return copy(t.update_timers(buf_)); }

  std::shared_ptr<FakeClock> clock_;
  Tunnel a_, b_, c_;
  std::array<uint8_t, kBufferSize> buf_{};
};

// A cookie reply as a responder under load would send it.
std::vector<uint8_t> cookie_reply(const std::vector<uint8_t>& answered, const PublicKey& responder,
                                  const std::array<uint8_t, kCookieSize>& cookie) {
  std::vector<uint8_t> reply(kCookieReplySize, 0);
  store_le32(reply.data(), 3);
  std::memcpy(reply.data() + 4, answered.data() + kInitiationSenderOffset, 4);
  for (size_t i = 0; i < kXNonceSize; ++i) reply[kCookieReplyNonceOffset + i] = static_cast<uint8_t>(i * 3);
  auto key = hash({text(kLabelCookie), responder});
  xaead_seal(key, Bytes(reply).subspan(kCookieReplyNonceOffset, kXNonceSize), cookie,
             Bytes(answered).subspan(kInitiationMac1Offset, kMacSize), reply.data() + kCookieReplyCookieOffset);
  return reply;
}

TEST_F(WireGuardTunnel, CookieReplyKeysMac2OnTheNextInitiation) {
  Out init = encapsulate(a_, ipv6_packet(8));
  ASSERT_EQ(init.kind, TunnelResult::Kind::WriteToNetwork);
  EXPECT_EQ(std::vector<uint8_t>(init.bytes.begin() + kInitiationMac2Offset, init.bytes.end()),
            std::vector<uint8_t>(kMacSize, 0));  // no cookie yet
  std::array<uint8_t, kCookieSize> cookie{};
  for (size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<uint8_t>(0xC0 + i);
  auto reply = cookie_reply(init.bytes, b_.local_public(), cookie);

  auto wrong_receiver = reply;
  wrong_receiver[4] ^= 1;
  EXPECT_EQ(decapsulate(a_, wrong_receiver).failure, Failure::UnexpectedMessage);
  auto tampered = reply;
  tampered[40] ^= 1;
  EXPECT_EQ(decapsulate(a_, tampered).failure, Failure::InvalidAeadTag);
  EXPECT_EQ(decapsulate(a_, reply).kind, TunnelResult::Kind::Done);

  clock_->advance(5400ms);
  Out retry = tick(a_);
  ASSERT_EQ(retry.kind, TunnelResult::Kind::WriteToNetwork);
  ASSERT_EQ(retry.bytes.size(), kInitiationSize);
  auto mac2 = mac(cookie, Bytes(retry.bytes).first(kInitiationMac2Offset));
  EXPECT_TRUE(equal_ct(mac2, Bytes(retry.bytes).subspan(kInitiationMac2Offset)));
  // The responder (which ignores mac2 without load) completes it.
  Out response = decapsulate(b_, retry.bytes);
  ASSERT_EQ(response.kind, TunnelResult::Kind::WriteToNetwork);
  EXPECT_EQ(decapsulate(a_, response.bytes).kind, TunnelResult::Kind::WriteToNetwork);
  EXPECT_TRUE(a_.has_session());

  // A cookie only answers the message it was sent for.
  EXPECT_EQ(decapsulate(a_, reply).failure, Failure::UnexpectedMessage);
}

TEST_F(WireGuardTunnel, InitiationsAreCheckedBeforeTheyCostAnything) {
  Out init = encapsulate(a_, ipv6_packet(8));
  ASSERT_EQ(init.kind, TunnelResult::Kind::WriteToNetwork);

  auto bad_mac = init.bytes;
  bad_mac[kInitiationMac1Offset] ^= 1;
  EXPECT_EQ(decapsulate(b_, bad_mac).failure, Failure::InvalidMac);

  // From C, whom B's tunnel to A does not expect.
  Out from_c = encapsulate(c_, ipv6_packet(8));
  EXPECT_EQ(decapsulate(b_, from_c.bytes).failure, Failure::WrongKey);

  EXPECT_EQ(decapsulate(b_, init.bytes).kind, TunnelResult::Kind::WriteToNetwork);
  EXPECT_EQ(decapsulate(b_, init.bytes).failure, Failure::OldTimestamp);  // replayed

  // A newer initiation within 20 ms of the last accepted is a flood.
  clock_->advance(5400ms);  // retries come 5 s apart plus jitter
  Out second = tick(a_);
  ASSERT_EQ(second.bytes.size(), kInitiationSize);
  clock_->advance(5400ms);
  Out third = tick(a_);
  ASSERT_EQ(third.bytes.size(), kInitiationSize);
  EXPECT_EQ(decapsulate(b_, second.bytes).kind, TunnelResult::Kind::WriteToNetwork);
  clock_->advance(19ms);
  EXPECT_EQ(decapsulate(b_, third.bytes).failure, Failure::InitiationFlood);
  clock_->advance(1ms);
  EXPECT_EQ(decapsulate(b_, third.bytes).kind, TunnelResult::Kind::WriteToNetwork);
}

TEST_F(WireGuardTunnel, ForgedResponseLeavesTheHandshakePending) {
  Out init = encapsulate(a_, ipv6_packet(8));
  Out response = decapsulate(b_, init.bytes);
  ASSERT_EQ(response.kind, TunnelResult::Kind::WriteToNetwork);
  auto forged = response.bytes;
  forged[kResponseEmptyOffset] ^= 1;
  // Recompute mac1 so only the AEAD can catch it.
  auto m1 = mac(mac1_key(a_.local_public()), Bytes(forged).first(kResponseMac1Offset));
  std::memcpy(forged.data() + kResponseMac1Offset, m1.data(), kMacSize);
  EXPECT_EQ(decapsulate(a_, forged).failure, Failure::InvalidAeadTag);
  EXPECT_EQ(decapsulate(a_, response.bytes).kind, TunnelResult::Kind::WriteToNetwork);
  EXPECT_EQ(decapsulate(a_, response.bytes).failure, Failure::UnexpectedMessage);  // only once
}

TEST_F(WireGuardTunnel, DispatchFindsTheOneTunnelThatAccepts) {
  Out init = encapsulate(a_, ipv6_packet(8));
  InitiationOpener opener(private_key(2));
  const SessionIndexTable& at_a = *a_.session_indices();
  const SessionIndexTable& at_b = *b_.session_indices();
  EXPECT_EQ(receiver_tunnel_index(at_b, init.bytes), std::nullopt);
  auto opened = opener.open(init.bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->initiator_static, a_.local_public());
  // Opened once by the dispatcher, consumed by the tunnel without a second es.
  Out response = decapsulate(b_, init.bytes, &*opened);
  ASSERT_EQ(response.kind, TunnelResult::Kind::WriteToNetwork);
  EXPECT_EQ(receiver_tunnel_index(at_a, response.bytes), std::optional<uint32_t>(a_.index()));
  Out keepalive = decapsulate(a_, response.bytes);
  EXPECT_EQ(receiver_tunnel_index(at_b, keepalive.bytes), std::optional<uint32_t>(b_.index()));

  auto bad = init.bytes;
  bad[kInitiationStaticOffset] ^= 1;
  EXPECT_FALSE(opener.open(bad));  // mac1 no longer matches
  EXPECT_FALSE(InitiationOpener(private_key(4)).open(init.bytes));  // not for this key
  EXPECT_EQ(receiver_tunnel_index(at_b, std::vector<uint8_t>(31, 4)), std::nullopt);
  EXPECT_EQ(receiver_tunnel_index(at_b, std::vector<uint8_t>(91, 2)), std::nullopt);
}

TEST_F(WireGuardTunnel, MessagesOfTheWrongShapeAreRefused) {
  struct Case {
    uint32_t type;
    size_t size;
  };
  const Case cases[] = {{1, 147}, {1, 149}, {2, 91}, {2, 93}, {3, 63}, {3, 65}, {4, 31}, {5, 148}, {0x101, 148}};
  for (const Case& c : cases) {
    std::vector<uint8_t> d(c.size, 0);
    store_le32(d.data(), c.type);
    EXPECT_EQ(decapsulate(a_, d).failure, Failure::InvalidMessage) << c.type << "/" << c.size;
  }
  EXPECT_EQ(decapsulate(a_, {}).kind, TunnelResult::Kind::Done);  // nothing waiting
}

// The responder may not send before the initiator confirms the session:
// its packet waits, goes out on the confirming keepalive, and if that
// never comes, the responder starts a handshake of its own after 5 s.
TEST_F(WireGuardTunnel, ResponderWaitsForConfirmation) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "keepalive arrives" : "keepalive lost");
    Tunnel a(private_key(1), x25519_public(private_key(2)), 1, {kPersistentKeepalive, clock_});
    Tunnel b(private_key(2), x25519_public(private_key(1)), 2, {kPersistentKeepalive, clock_});
    clock_->advance(1s);
    Out init = encapsulate(a, ipv6_packet(8));
    Out response = decapsulate(b, init.bytes);
    Out keepalive = decapsulate(a, response.bytes);
    ASSERT_EQ(copy(a.decapsulate(std::nullopt, {}, buf_)).kind, TunnelResult::Kind::WriteToNetwork);  // A's packet
    EXPECT_EQ(encapsulate(b, ipv6_packet(9, 0x42)).kind, TunnelResult::Kind::Done);  // waits
    EXPECT_EQ(tick(b).kind, TunnelResult::Kind::Done);
    if (confirmed) {
      Out waited = decapsulate(b, keepalive.bytes);
      ASSERT_EQ(waited.kind, TunnelResult::Kind::WriteToNetwork);
      EXPECT_EQ(decapsulate(a, waited.bytes).bytes, ipv6_packet(9, 0x42));
    } else {
      clock_->advance(5s);
      Out own = tick(b);
      ASSERT_EQ(own.bytes.size(), kInitiationSize);
      Out answer = decapsulate(a, own.bytes);
      Out b_keepalive = decapsulate(b, answer.bytes);
      Out waited = copy(b.decapsulate(std::nullopt, {}, buf_));
      ASSERT_EQ(waited.kind, TunnelResult::Kind::WriteToNetwork);
      EXPECT_EQ(decapsulate(a, b_keepalive.bytes).kind, TunnelResult::Kind::Done);
      EXPECT_EQ(decapsulate(a, waited.bytes).bytes, ipv6_packet(9, 0x42));
    }
  }
}

// A session past 180 s is refused as expired; 540 s after the last
// handshake its keys are gone altogether.
TEST_F(WireGuardTunnel, KeysAreZeroedAfter540sWithoutAHandshake) {
  Out init = encapsulate(a_, ipv6_packet(8));
  Out response = decapsulate(b_, init.bytes);
  Out keepalive = decapsulate(a_, response.bytes);
  Out data = copy(a_.decapsulate(std::nullopt, {}, buf_));  // the packet that waited
  EXPECT_EQ(decapsulate(b_, keepalive.bytes).kind, TunnelResult::Kind::Done);
  ASSERT_EQ(decapsulate(b_, data.bytes).kind, TunnelResult::Kind::WriteToTunnelV6);
  std::vector<uint8_t> replayed_later = data.bytes;
  replayed_later[kTransportCounterOffset] = 9;  // a fresh counter; the tag fails only if keys exist
  for (int i = 0; i < 300 * 4; ++i) {
    clock_->advance(250ms);
    tick(b_);
  }
  EXPECT_EQ(decapsulate(b_, replayed_later).failure, Failure::ExpiredSession);
  for (int i = 0; i < 241 * 4; ++i) {
    clock_->advance(250ms);
    tick(b_);
  }
  EXPECT_EQ(decapsulate(b_, replayed_later).failure, Failure::UnknownIndex);
}

// A response that an attacker held back while the peer's own handshake went
// through is refused once that session formed, and moves nothing: not the
// session, not the source address the router would roam to.
TEST_F(WireGuardTunnel, HeldBackResponseIsRefusedAfterTheOtherSideFormedASession) {
  const auto here = IpAddress::v4(127, 0, 0, 1);
  const auto attacker = IpAddress::v4(127, 0, 0, 2);
  Out init = encapsulate(a_, ipv6_packet(8, 1));
  Out held = decapsulate(b_, init.bytes);  // never reaches A in time
  ASSERT_EQ(held.kind, TunnelResult::Kind::WriteToNetwork);

  // B's packet waits on the session nobody confirmed; after 5 s B initiates.
  EXPECT_EQ(encapsulate(b_, ipv6_packet(8, 2)).kind, TunnelResult::Kind::Done);
  clock_->advance(5s);
  Out b_init = tick(b_);
  ASSERT_EQ(b_init.bytes.size(), kInitiationSize);
  Out b_response = copy(a_.decapsulate(here, b_init.bytes, buf_));
  ASSERT_EQ(b_response.kind, TunnelResult::Kind::WriteToNetwork);
  EXPECT_FALSE(a_.initiation_pending());  // gone with the session A derived
  Out keepalive = decapsulate(b_, b_response.bytes);
  Out b_data = copy(b_.decapsulate(std::nullopt, {}, buf_));
  Out a_data = copy(a_.decapsulate(here, keepalive.bytes, buf_));  // confirms; A's packet goes
  ASSERT_EQ(a_data.kind, TunnelResult::Kind::WriteToNetwork);
  EXPECT_EQ(copy(a_.decapsulate(here, b_data.bytes, buf_)).bytes, ipv6_packet(8, 2));

  Out late = copy(a_.decapsulate(attacker, held.bytes, buf_));
  EXPECT_EQ(late.failure, Failure::UnexpectedMessage);
  EXPECT_EQ(a_.last_source(), here);
  // Both directions still run on the session B holds.
  EXPECT_EQ(decapsulate(b_, a_data.bytes).bytes, ipv6_packet(8, 1));
  Out more = encapsulate(a_, ipv6_packet(8, 3));
  EXPECT_EQ(decapsulate(b_, more.bytes).bytes, ipv6_packet(8, 3));
}

// A pending initiation gets no response once it is 90 s old, whatever the
// timers did meanwhile (here they never ran).
TEST_F(WireGuardTunnel, PendingInitiationIsWipedAt90s) {
  for (Duration age : {kMaxPendingInitiationAge - 1ms, kMaxPendingInitiationAge}) {
    SCOPED_TRACE(age.count());
    Tunnel a(private_key(1), x25519_public(private_key(2)), 1, {kPersistentKeepalive, clock_});
    Tunnel b(private_key(2), x25519_public(private_key(1)), 2, {kPersistentKeepalive, clock_});
    clock_->advance(1s);
    Out init = encapsulate(a, ipv6_packet(8));
    Out response = decapsulate(b, init.bytes);
    clock_->advance(age);
    Out answer = decapsulate(a, response.bytes);
    if (age < kMaxPendingInitiationAge) {
      EXPECT_EQ(answer.bytes.size(), kKeepaliveSize);
    } else {
      EXPECT_EQ(answer.failure, Failure::UnexpectedMessage);
      EXPECT_FALSE(a.initiation_pending());
      EXPECT_FALSE(a.has_session());
    }
  }
  // Ticking wipes it too.
  Out init = encapsulate(a_, ipv6_packet(8));
  ASSERT_TRUE(a_.initiation_pending());
  clock_->advance(kMaxPendingInitiationAge);
  tick(a_);
  EXPECT_FALSE(a_.initiation_pending());
  EXPECT_EQ(a_.session_indices()->live(), 0u);
}

// Over many handshakes, our session indices are all different, follow no
// count and do not carry the tunnel index; only the live ones stay in the
// table.
TEST_F(WireGuardTunnel, SessionIndicesAreRandomAndOnlyLiveOnesAreKept) {
  std::vector<uint32_t> seen;
  Out init = encapsulate(a_, ipv6_packet(8));
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(init.bytes.size(), kInitiationSize) << round;
    Out response = decapsulate(b_, init.bytes);
    ASSERT_EQ(response.bytes.size(), kResponseSize) << round;
    seen.push_back(load_le32(init.bytes.data() + kInitiationSenderOffset));
    seen.push_back(load_le32(response.bytes.data() + kResponseSenderOffset));
    Out keepalive = decapsulate(a_, response.bytes);
    ASSERT_EQ(keepalive.bytes.size(), kKeepaliveSize) << round;
    decapsulate(b_, keepalive.bytes);
    EXPECT_LE(a_.session_indices()->live(), 3u);  // previous, current, pending
    EXPECT_LE(b_.session_indices()->live(), 3u);  // previous, current, next
    // Past 120 s the initiator's next packet asks for a new handshake.
    clock_->advance(kRekeyAfterTime);
    encapsulate(a_, ipv6_packet(8));
    init = tick(a_);
  }
  std::vector<uint32_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an index repeats";
  size_t counting = 0, tunnel_in_high_bits = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0 && seen[i] - seen[i - 1] <= 256) ++counting;
    if (seen[i] >> 8 == a_.index() || seen[i] >> 8 == b_.index()) ++tunnel_in_high_bits;
  }
  EXPECT_EQ(counting, 0u);
  EXPECT_EQ(tunnel_in_high_bits, 0u);
}

// The dispatcher refuses a response naming an index that is not live without
// offering it to any tunnel; the tunnel itself refuses it before any DH (a
// response that got as far as the DH fails on its tag instead).
TEST_F(WireGuardTunnel, ForgedResponseToAnIndexNotLiveIsRefusedBeforeAnyDh) {
  Out init = encapsulate(a_, ipv6_packet(8));
  uint32_t pending = load_le32(init.bytes.data() + kInitiationSenderOffset);
  auto forged_to = [&](uint32_t receiver) {
    std::vector<uint8_t> m(kResponseSize, 0x5C);
    store_le32(m.data(), static_cast<uint32_t>(MessageType::Response));
    store_le32(m.data() + kResponseReceiverOffset, receiver);
    auto m1 = mac(mac1_key(a_.local_public()), Bytes(m).first(kResponseMac1Offset));
    std::memcpy(m.data() + kResponseMac1Offset, m1.data(), kMacSize);
    return m;
  };
  const SessionIndexTable& table = *a_.session_indices();
  EXPECT_EQ(receiver_tunnel_index(table, forged_to(pending)), std::optional<uint32_t>(a_.index()));
  for (uint32_t receiver : {pending + 1, pending - 1, a_.index() << 8, uint32_t{0}}) {
    if (receiver == pending) continue;
    EXPECT_EQ(receiver_tunnel_index(table, forged_to(receiver)), std::nullopt) << receiver;
    EXPECT_EQ(decapsulate(a_, forged_to(receiver)).failure, Failure::UnexpectedMessage) << receiver;
  }
  EXPECT_EQ(decapsulate(a_, forged_to(pending)).failure, Failure::InvalidAeadTag);
  EXPECT_TRUE(a_.initiation_pending());
}

// The tunnel checks its own index: above 2^24 - 1 it refuses to run at all.
TEST_F(WireGuardTunnel, IndexAbove24BitsLeavesTheTunnelInert) {
  for (uint32_t index : {kMaxTunnelIndex, kMaxTunnelIndex + 1, ~uint32_t{0}}) {
    SCOPED_TRACE(index);
    Tunnel t(private_key(1), x25519_public(private_key(2)), index, {kPersistentKeepalive, clock_});
    bool fits = index <= kMaxTunnelIndex;
    EXPECT_EQ(t.valid(), fits);
    Out init = encapsulate(t, ipv6_packet(8));
    if (fits) {
      EXPECT_EQ(init.bytes.size(), kInitiationSize);
      continue;
    }
    EXPECT_EQ(init.failure, Failure::InvalidTunnelIndex);
    EXPECT_EQ(t.queued(), 0u);
    EXPECT_EQ(decapsulate(t, encapsulate(c_, ipv6_packet(8)).bytes).failure, Failure::InvalidTunnelIndex);
    EXPECT_EQ(tick(t).failure, Failure::InvalidTunnelIndex);
    EXPECT_EQ(t.session_indices()->live(), 0u);
  }
}

}  // namespace
}  // namespace verdanook::network::wireguard
