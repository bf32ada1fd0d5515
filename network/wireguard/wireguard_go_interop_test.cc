// Our tunnel against a real peer: Debian's wireguard-go, configured with
// wg, in a network namespace this test creates and removes. The remote
// "moon" is a raw IPv6 socket for next header 253 on the address of
// wireguard-go's TUN, so envelopes cross both implementations for real.
// Everything stays inside the namespace on 127.0.0.1 and the moon /64.
// Needs root, /dev/net/tun, wireguard-go and wg; skips with the reason
// otherwise (network/testing/wireguard_go.h sets it up).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/random.h"
#include "common/unique_fd.h"
#include "network/envelope.h"
#include "network/testing/wireguard_go.h"
#include "network/wireguard/messages.h"
#include "network/wireguard/wireguard_peer.h"
#include "tests/support/testing.h"

namespace verdanook::network {
namespace {

using namespace std::chrono_literals;
using common::UniqueFd;
using wireguard::Duration;

constexpr char kMoonPrefix[] = "fd56:6572:6461:6e6f";

// wireguard-go takes at most 50 initiations a second from one peer: one that
// comes within 20 ms of the last it consumed, by its own real clock, is
// dropped as a flood. Our clock jumps; its clock does not.
constexpr auto kWireGuardGoInitiationSpacing = 20ms;

using testing::kPatience;

// Real time plus a jump the test can add, so our timers can be pushed ahead
// while wireguard-go keeps its own clock.
class JumpClock final : public wireguard::Clock {
 public:
  wireguard::Instant now() const override { return wireguard::system_clock()->now() + offset_; }
  uint64_t unix_nanos() const override {
    return wireguard::system_clock()->unix_nanos() + static_cast<uint64_t>(offset_.count());
  }
  void jump(Duration d) { offset_ += d; }

 private:
  Duration offset_{};
};

using interop::trim;

std::string base64(const std::array<uint8_t, 32>& key) { return interop::base64_key(key); }

in6_addr ip6(const std::string& text) {
  in6_addr a{};
  inet_pton(AF_INET6, text.c_str(), &a);
  return a;
}

// An IPv6 packet from `src` to `dst` with `payload` bytes.
std::vector<uint8_t> moon_packet(const std::string& src, const std::string& dst, std::string_view payload) {
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  in6_addr s = ip6(src), d = ip6(dst);
  std::memcpy(p.data() + 8, &s, 16);
  std::memcpy(p.data() + 24, &d, 16);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

ZuziLease lease(uint8_t n) {
  std::array<uint8_t, 16> s{}, g{};
  s[0] = n;
  g[0] = static_cast<uint8_t>(n + 1);
  return ZuziLease{common::Uuid(s), 40u + n, common::Uuid(g)};
}

class WireGuardGoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = interop::wireguard_go_unavailable()) GTEST_SKIP() << testing::machine_reason(*reason);
    const std::string tag = interop::unique_tag();
    iface_ = "vwg" + tag;  // at most 15 characters; unique because /var/run/wireguard is shared
    if (auto reason = netns_.enter("vdnwg" + tag)) GTEST_SKIP() << testing::machine_reason(*reason);

    start_wireguard_go();
    common::fill_random(our_private_.data(), our_private_.size());
    common::fill_random(their_private_.data(), their_private_.size());
    their_public_ = WireGuardPeer::public_key(their_private_);

    udp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(udp_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    our_port_ = ntohs(a.sin_port);

    std::string key_file = dir_ / "their.key";
    testing::write_file(key_file, base64(their_private_) + "\n", 0600);
    run({"wg", "set", iface_, "listen-port", "0", "private-key", key_file, "peer",
         base64(WireGuardPeer::public_key(our_private_)), "endpoint", "127.0.0.1:" + std::to_string(our_port_),
         "allowed-ips", std::string(kMoonPrefix) + "::/64"});
    run({"ip", "addr", "add", remote_moon_ + "/64", "dev", iface_, "nodad"});
    run({"ip", "link", "set", iface_, "up"});
    their_port_ = wg_.listen_port();

    moon_.reset(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, kEnvelopeNextHeader));
    ASSERT_TRUE(moon_.valid()) << std::strerror(errno);
    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    m.sin6_addr = ip6(remote_moon_);
    ASSERT_EQ(::bind(moon_.get(), reinterpret_cast<sockaddr*>(&m), sizeof m), 0) << std::strerror(errno);

    clock_ = std::make_shared<JumpClock>();
    peer_.emplace(*WireGuardPeer::create(our_private_, their_public_, 5, clock_));
  }

  void TearDown() override {
    peer_.reset();
    moon_.reset();
    udp_.reset();
    const bool started = wg_.pid() > 0;
    wg_.stop();
    netns_.leave();
    // Last: nothing must keep the namespace alive if printing fails.
    if (started && HasFailure()) std::cerr << wg_.log_excerpt();
  }

  std::string run(const std::vector<std::string>& argv) { return wg_.run(argv); }

  void start_wireguard_go() {
    // One core, so a flood from one thread can outrun its handshake workers.
    auto failed = wg_.start(iface_, dir_ / "wireguard-go.log", {"GOMAXPROCS=1"});
    ASSERT_FALSE(failed) << *failed;
  }

  void send_udp(std::span<const uint8_t> d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(their_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(udp_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }

  // Lets real time pass until wireguard-go takes another initiation from
  // us. It consumed our last one before it sent the response, so spacing
  // from the response's arrival is enough whatever the machine's speed.
  void space_initiation() {
    if (last_response_at_) std::this_thread::sleep_until(*last_response_at_ + 2 * kWireGuardGoInitiationSpacing);
  }

  void send_actions(const Actions& actions) {
    for (const Action& a : actions) {
      if (a.kind == Action::Kind::Network) send_udp(a.bytes);
      if (a.kind == Action::Kind::Tunnel) tunneled_.push_back(a.bytes);
    }
  }

  // The moon sends a packet (the kernel adds the outer IPv6 header).
  void moon_send(std::span<const uint8_t> payload, const std::string& to) {
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_addr = ip6(to);
    ASSERT_EQ(::sendto(moon_.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
  }

  // Serves both sockets until `done` holds or `limit` passes. Datagrams from
  // wireguard-go go through our peer (with `filter` first when given); what
  // the moon receives is kept.
  bool pump(Duration limit, const std::function<bool()>& done,
            const std::function<bool(std::span<const uint8_t>)>& filter = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{udp_.get(), POLLIN, 0}, {moon_.get(), POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      std::vector<uint8_t> buf(4096);
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          std::span<const uint8_t> d(buf.data(), static_cast<size_t>(n));
          datagrams_.emplace_back(d.begin(), d.end());
          if (d.size() >= 4 &&
              wireguard::load_le32(d.data()) == static_cast<uint32_t>(wireguard::MessageType::Response)) {
            last_response_at_ = std::chrono::steady_clock::now();
          }
          if (filter && !filter(d)) continue;
          auto src = wireguard::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len);
          auto r = peer_->receive(src->address, d);
          if (r) send_actions(*r);
          else errors_.push_back(r.error().message());
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(moon_.get(), buf.data(), buf.size(), 0);
        if (n > 0) moon_received_.emplace_back(buf.begin(), buf.begin() + n);
      }
    }
    return true;
  }

  uint64_t wg_counter(const std::string& what, size_t column) { return wg_.counter(what, column); }

  testing::TempDir dir_;
  interop::Netns netns_;
  std::string iface_;
  interop::WireGuardGo wg_;
  std::array<uint8_t, 32> our_private_{}, their_private_{}, their_public_{};
  UniqueFd udp_, moon_;
  uint16_t our_port_ = 0, their_port_ = 0;
  std::string remote_moon_ = std::string(kMoonPrefix) + "::2";
  std::string our_moon_ = std::string(kMoonPrefix) + "::1";
  std::shared_ptr<JumpClock> clock_;
  std::optional<WireGuardPeer> peer_;
  std::vector<std::vector<uint8_t>> tunneled_, moon_received_, datagrams_;
  std::vector<std::string> errors_;
  std::optional<std::chrono::steady_clock::time_point> last_response_at_;
};

TEST_F(WireGuardGoInterop, WeInitiateAndDataFlowsBothWays) {
  // 33 bytes of payload: the envelope is not a multiple of 16, so both
  // sides must strip the padding.
  auto packet = moon_packet(our_moon_, remote_moon_, "hello from our moon, 33 bytes...!");
  std::vector<uint8_t> sealed = seal(packet, lease(1), lease(2));
  auto first = peer_->encrypt_routed(packet, lease(1), lease(2));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(wireguard::load_le32(first->at(0).bytes.data()), 1u);
  send_actions(*first);
  ASSERT_TRUE(pump(kPatience, [&] { return !moon_received_.empty(); })) << "nothing reached the moon";
  EXPECT_EQ(moon_received_[0], std::vector<uint8_t>(sealed.begin() + 40, sealed.end()));
  EXPECT_GT(wg_counter("latest-handshakes", 1), 0u);

  // The moon answers; the kernel writes the outer header, wireguard-go pads.
  auto reply = moon_packet(remote_moon_, our_moon_, "and back");
  std::vector<uint8_t> reply_sealed = seal(reply, lease(2), lease(1));
  moon_send(std::span<const uint8_t>(reply_sealed).subspan(40), our_moon_);
  ASSERT_TRUE(pump(kPatience, [&] { return !tunneled_.empty(); })) << "nothing came back";
  auto env = Envelope::parse(tunneled_[0]);
  ASSERT_TRUE(env) << "size " << tunneled_[0].size();
  EXPECT_EQ(std::vector<uint8_t>(env->packet.bytes.begin(), env->packet.bytes.end()), reply);

  // Nothing sent since that data arrived: our passive keepalive is due 10 s
  // later, and wireguard-go counts its 32 bytes.
  uint64_t rx = wg_counter("transfer", 1);
  clock_->jump(10s);
  auto ticked = peer_->tick();
  ASSERT_TRUE(ticked);
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ(ticked->at(0).bytes.size(), wireguard::kKeepaliveSize);
  send_actions(*ticked);
  EXPECT_TRUE(testing::wait_until([&] { return wg_counter("transfer", 1) >= rx + wireguard::kKeepaliveSize; }))
      << "wg show transfer did not see the keepalive";

  // Two minutes on, sending asks for a new session; wireguard-go answers
  // and traffic moves to it.
  clock_->jump(121s);
  auto late = moon_packet(our_moon_, remote_moon_, "after the rekey");
  auto sent = peer_->encrypt_routed(late, lease(1), lease(2));
  ASSERT_TRUE(sent);
  send_actions(*sent);
  auto rekey = peer_->tick();
  ASSERT_TRUE(rekey);
  ASSERT_EQ(rekey->size(), 1u);
  EXPECT_EQ(wireguard::load_le32(rekey->at(0).bytes.data()), 1u);
  size_t seen = datagrams_.size();
  space_initiation();
  send_actions(*rekey);
  auto answered = [&] {
    for (size_t i = seen; i < datagrams_.size(); ++i) {
      if (wireguard::load_le32(datagrams_[i].data()) == 2) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump(kPatience, answered)) << "no response to the rekey";
  moon_received_.clear();
  tunneled_.clear();
  auto fresh = peer_->encrypt_routed(late, lease(1), lease(2));
  ASSERT_TRUE(fresh);
  send_actions(*fresh);
  moon_send(std::span<const uint8_t>(reply_sealed).subspan(40), our_moon_);
  ASSERT_TRUE(pump(kPatience, [&] { return !moon_received_.empty() && !tunneled_.empty(); }));
  std::vector<uint8_t> late_sealed = seal(late, lease(1), lease(2));
  EXPECT_EQ(moon_received_.back(), std::vector<uint8_t>(late_sealed.begin() + 40, late_sealed.end()));
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// Both sides initiate at once. wireguard-go answers ours and refuses our
// answer to its own (it forgot its initiation when it took ours); we take
// its answer, and our keepalive confirms the session to it. Both moons'
// packets arrive without either side sending a second initiation.
TEST_F(WireGuardGoInterop, CrossedInitiationsCompleteWithoutARetry) {
  auto ours = moon_packet(our_moon_, remote_moon_, "ours, sent at once");
  auto first = peer_->encrypt_routed(ours, lease(1), lease(2));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(wireguard::load_le32(first->at(0).bytes.data()), 1u);  // held back for now

  // Their moon speaks; their initiation is caught before our peer sees it.
  auto theirs = moon_packet(remote_moon_, our_moon_, "theirs, sent at once");
  std::vector<uint8_t> theirs_sealed = seal(theirs, lease(2), lease(1));
  moon_send(std::span<const uint8_t>(theirs_sealed).subspan(40), our_moon_);
  std::optional<std::vector<uint8_t>> their_initiation;
  ASSERT_TRUE(pump(
      kPatience, [&] { return their_initiation.has_value(); },
      [&](std::span<const uint8_t> d) {
        if (d.size() >= 4 && wireguard::load_le32(d.data()) == 1u && !their_initiation) {
          their_initiation.emplace(d.begin(), d.end());
          return false;
        }
        return true;
      }))
      << "wireguard-go sent no initiation";

  // The two cross: ours goes out, then we answer theirs.
  send_actions(*first);
  const auto loopback = wireguard::IpAddress::v4(127, 0, 0, 1);
  auto answer = peer_->receive(loopback, *their_initiation);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ(wireguard::load_le32(answer->at(0).bytes.data()), 2u);
  send_actions(*answer);

  ASSERT_TRUE(pump(kPatience, [&] { return !moon_received_.empty() && !tunneled_.empty(); }))
      << "moon received " << moon_received_.size() << ", tunneled " << tunneled_.size();
  std::vector<uint8_t> ours_sealed = seal(ours, lease(1), lease(2));
  EXPECT_EQ(moon_received_[0], std::vector<uint8_t>(ours_sealed.begin() + 40, ours_sealed.end()));
  auto env = Envelope::parse(tunneled_[0]);
  ASSERT_TRUE(env);
  EXPECT_EQ(std::vector<uint8_t>(env->packet.bytes.begin(), env->packet.bytes.end()), theirs);
  size_t initiations = 0;
  for (const auto& d : datagrams_) initiations += d.size() >= 4 && wireguard::load_le32(d.data()) == 1u;
  EXPECT_EQ(initiations, 1u) << "wireguard-go had to retry";
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(WireGuardGoInterop, TheyInitiateAndKeepAlive) {
  auto hello = moon_packet(remote_moon_, our_moon_, "they speak first");
  std::vector<uint8_t> sealed = seal(hello, lease(2), lease(1));
  moon_send(std::span<const uint8_t>(sealed).subspan(40), our_moon_);
  ASSERT_TRUE(pump(kPatience, [&] { return !tunneled_.empty(); })) << "no data after their handshake";
  EXPECT_EQ(wireguard::load_le32(datagrams_.front().data()), 1u);  // they initiated
  auto env = Envelope::parse(tunneled_[0]);
  ASSERT_TRUE(env);
  EXPECT_EQ(std::vector<uint8_t>(env->packet.bytes.begin(), env->packet.bytes.end()), hello);

  // As responder we send once their data confirmed the session.
  auto answer = moon_packet(our_moon_, remote_moon_, "answer");
  auto out = peer_->encrypt_routed(answer, lease(1), lease(2));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(wireguard::load_le32(out->at(0).bytes.data()), 4u);
  send_actions(*out);
  ASSERT_TRUE(pump(kPatience, [&] { return !moon_received_.empty(); }));
  std::vector<uint8_t> answer_sealed = seal(answer, lease(1), lease(2));
  EXPECT_EQ(moon_received_[0], std::vector<uint8_t>(answer_sealed.begin() + 40, answer_sealed.end()));

  // Their persistent keepalives arrive and are accepted quietly.
  run({"wg", "set", iface_, "peer", base64(WireGuardPeer::public_key(our_private_)), "persistent-keepalive", "1"});
  size_t before = datagrams_.size();
  auto keepalives = [&] {
    size_t n = 0;
    for (size_t i = before; i < datagrams_.size(); ++i) n += datagrams_[i].size() == wireguard::kKeepaliveSize;
    return n;
  };
  EXPECT_TRUE(pump(kPatience, [&] { return keepalives() >= 2; }));
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// wireguard-go answers with cookie replies while its handshake queue is
// long. Flood it with initiations that carry a valid mac1 but no known key,
// slip ours in, take the cookie, and complete with mac2.
TEST_F(WireGuardGoInterop, CookieReplyThenHandshakeWithMac2) {
  auto mac1_key = wireguard::hash(
      {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wireguard::kLabelMac1.data()), 8), their_public_});
  std::vector<uint8_t> junk(wireguard::kInitiationSize);
  auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      common::fill_random(junk.data(), junk.size());
      wireguard::store_le32(junk.data(), 1);
      auto m1 = wireguard::mac(mac1_key, std::span<const uint8_t>(junk).first(wireguard::kInitiationMac1Offset));
      std::memcpy(junk.data() + wireguard::kInitiationMac1Offset, m1.data(), m1.size());
      std::memset(junk.data() + wireguard::kInitiationMac2Offset, 0, wireguard::kMacSize);
      send_udp(junk);
    }
  };
  auto packet = moon_packet(our_moon_, remote_moon_, "through the cookie");
  bool cookie_taken = false;
  uint32_t our_index = 0;
  // Only replies to our own index reach the peer; the junk's are dropped here.
  auto ours_only = [&](std::span<const uint8_t> d) {
    uint32_t type = wireguard::load_le32(d.data());
    if (type == 3 && d.size() == wireguard::kCookieReplySize) {
      if (wireguard::load_le32(d.data() + 4) != our_index) return false;
      cookie_taken = true;
      return true;
    }
    return type != 3;
  };
  // Bursts of junk until it answers one with a cookie reply: it is then
  // under load for a second. Ours goes after a pause, once the bursts have
  // left its socket buffer (which would drop ours otherwise).
  auto bring_under_load = [&] {
    for (int round = 0; round < 100; ++round) {
      flood(200);
      pollfd p{udp_.get(), POLLIN, 0};
      while (::poll(&p, 1, 5) > 0) {
        std::array<uint8_t, 256> b{};
        ssize_t n = ::recv(udp_.get(), b.data(), b.size(), 0);
        if (n == static_cast<ssize_t>(wireguard::kCookieReplySize) && wireguard::load_le32(b.data()) == 3) {
          std::this_thread::sleep_for(30ms);
          while (::recv(udp_.get(), b.data(), b.size(), MSG_DONTWAIT) > 0) {
          }
          return true;
        }
      }
    }
    return false;
  };
  int receive_buffer = 4 << 20;
  ::setsockopt(udp_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  bool first = true;
  for (int attempt = 0; attempt < 5 && !cookie_taken; ++attempt) {
    ASSERT_TRUE(bring_under_load()) << "wireguard-go never sent a cookie reply";
    clock_->jump(6s);  // our tunnel sends one initiation per 5 s
    auto init = first ? peer_->encrypt_routed(packet, lease(1), lease(2)) : peer_->tick();
    first = false;
    ASSERT_TRUE(init);
    ASSERT_EQ(init->size(), 1u);
    our_index = wireguard::load_le32(init->at(0).bytes.data() + 4);
    space_initiation();
    send_actions(*init);
    pump(2s, [&] { return cookie_taken || !moon_received_.empty(); }, ours_only);
    if (!moon_received_.empty()) {
      // The load had passed: start again with a fresh tunnel.
      moon_received_.clear();
      peer_.emplace(*WireGuardPeer::create(our_private_, their_public_, 5, clock_));
      first = true;
    }
  }
  ASSERT_TRUE(cookie_taken) << "no cookie reply for our initiation";
  ASSERT_TRUE(bring_under_load());  // now only a valid mac2 gets through
  clock_->jump(6s);
  auto retry = peer_->tick();
  ASSERT_TRUE(retry);
  ASSERT_EQ(retry->size(), 1u);
  const auto& m = retry->at(0).bytes;
  ASSERT_EQ(m.size(), wireguard::kInitiationSize);
  EXPECT_NE(std::vector<uint8_t>(m.begin() + wireguard::kInitiationMac2Offset, m.end()),
            std::vector<uint8_t>(wireguard::kMacSize, 0));
  our_index = wireguard::load_le32(m.data() + 4);
  size_t seen = datagrams_.size();
  space_initiation();
  send_actions(*retry);
  bool completed = pump(kPatience, [&] { return !moon_received_.empty(); }, ours_only);
  std::string trace;
  for (size_t i = seen; i < datagrams_.size(); ++i) {
    uint32_t type = wireguard::load_le32(datagrams_[i].data());
    if (type != 3 || wireguard::load_le32(datagrams_[i].data() + 4) == our_index) trace += std::to_string(type) + " ";
  }
  ASSERT_TRUE(completed) << "handshake with mac2 did not complete; replies to it: " << trace
                         << (errors_.empty() ? "" : errors_.back());
  std::vector<uint8_t> sealed = seal(packet, lease(1), lease(2));
  EXPECT_EQ(moon_received_[0], std::vector<uint8_t>(sealed.begin() + 40, sealed.end()));
  std::string log = testing::read_file(dir_ / "wireguard-go.log");
  EXPECT_NE(log.find("cookie"), std::string::npos) << "wireguard-go never mentioned cookies";
}

// The harness itself, with a stand-in for wireguard-go that does what it
// does when it cannot serve its control socket (its inotify watches used up
// by another program): it makes the socket's file, works a moment longer,
// says why it cannot go on and ends. The start fails with those words and
// the exit status, instead of letting the next `wg` call fail on a dead
// socket.
TEST(WireGuardGoHarness, APeerThatEndsBeforeAnsweringSaysWhy) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to write in /var/run/wireguard";
  testing::TempDir dir;
  const std::string fake = dir / "wireguard-go";
  testing::write_file(fake,
                      "#!/bin/sh\n"
                      "mkdir -p /var/run/wireguard && : >\"/var/run/wireguard/$2.sock\"\n"
                      "sleep 1\n"
                      "echo 'ERROR: Failed to listen on uapi socket: no space left on device' >&2\n"
                      "exit 1\n",
                      0755);
  const std::string iface = "vwgf" + interop::unique_tag();
  interop::WireGuardGo wg;
  const auto failed = wg.start(iface, dir / "wireguard-go.log", {}, fake);
  ASSERT_TRUE(failed.has_value()) << "the start took a dead peer for a live one";
  EXPECT_NE(failed->find("Failed to listen on uapi socket: no space left on device"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("ended with exit status 1"), std::string::npos) << *failed;
  wg.stop();
  EXPECT_FALSE(testing::exists("/var/run/wireguard/" + iface + ".sock"));
}

}  // namespace
}  // namespace verdanook::network
