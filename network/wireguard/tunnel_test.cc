#include "network/wireguard/tunnel.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace verdanook::network::wireguard
