// verdanook-network against an independent WireGuard: Debian's wireguard-go
// plays the other planet, in a network namespace this test creates. Its TUN
// carries the remote moon's address, where a raw socket for next header 253
// stands in for the moon, so every envelope crosses both implementations
// and the kernel. Our moon is a fake VM host on the daemon's link socket.
// Everything stays inside the namespace on 127.0.0.1 and the moon /64.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/random.h"
#include "common/unique_fd.h"
#include "network/constants.h"
#include "network/daemon/tests/daemon_harness.h"
#include "network/envelope.h"
#include "network/packet.h"
#include "network/testing/wireguard_go.h"
#include "network/wireguard/wireguard_peer.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon::harness {
namespace {

namespace vt = verdanook::testing;
using namespace std::chrono_literals;
using common::UniqueFd;
using interop::trim;

constexpr char kMoonPrefix[] = "fd56:6572:6461:6e6f";

std::string address_text(const Address& a) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return text;
}

class DaemonWithWireGuardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = interop::wireguard_go_unavailable()) GTEST_SKIP() << vt::machine_reason(*reason);
    const std::string tag = interop::unique_tag();
    iface_ = "vdw" + tag;
    if (auto reason = netns_.enter("vdnd" + tag)) GTEST_SKIP() << vt::machine_reason(*reason);
    vt::make_dirs(runs(), 0700);

    auto failed = wg_.start(iface_, dir_ / "wireguard-go.log");
    ASSERT_FALSE(failed) << *failed;
    common::fill_random(their_private_.data(), their_private_.size());
    const std::string their_key_file = dir_ / "their.key";
    vt::write_file(their_key_file, interop::base64_key(their_private_) + "\n", 0600);
    wg_.run({"wg", "set", iface_, "listen-port", "0", "private-key", their_key_file});
    their_port_ = wg_.listen_port();
    ASSERT_NE(their_port_, 0);

    planet_.emplace(dir_ / "planet", planet_id(1));
    ours_ = moon(1, planet_->id(), planet_id(200));
    theirs_ = moon(2, their_id_, planet_id(200));
    planet_->moons = {ours_.route(), theirs_.route()};
    planet_->links = {ours_.lease};
    planet_->peers.push_back(Planet::PeerEntry{their_id_,
                                               interop::base64_key(WireGuardPeer::public_key(their_private_)),
                                               "127.0.0.1:" + std::to_string(their_port_)});
    planet_->write();
    std::string why;
    daemon_ = start_daemon(*planet_, runs(), &why);
    ASSERT_TRUE(daemon_) << why;

    configure_their_peer(planet_->public_key());
    const std::string their_moon = address_text(zuzi_address(theirs_.lease.session_id));
    ASSERT_EQ(their_moon.rfind(kMoonPrefix, 0), 0u);
    wg_.run({"ip", "addr", "add", their_moon + "/64", "dev", iface_, "nodad"});
    wg_.run({"ip", "link", "set", iface_, "up"});

    raw_.reset(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, kEnvelopeNextHeader));
    ASSERT_TRUE(raw_.valid()) << std::strerror(errno);
    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    const Address a = zuzi_address(theirs_.lease.session_id);
    std::memcpy(&m.sin6_addr, a.data(), a.size());
    ASSERT_EQ(::bind(raw_.get(), reinterpret_cast<sockaddr*>(&m), sizeof m), 0) << std::strerror(errno);

    auto link = FakeVmHost::connect(planet_->link_path(ours_.lease), vt::kPatience);
    ASSERT_TRUE(link) << link.error().message();
    link_.emplace(std::move(*link));
  }

  void TearDown() override {
    link_.reset();
    raw_.reset();
    const bool failed = HasFailure();
    std::string daemon_err;
    if (daemon_) {
      daemon_->process.stop();
      daemon_err = daemon_->process.err();
    }
    const bool started = wg_.pid() > 0;
    wg_.stop();
    netns_.leave();
    if (failed && started) std::cerr << wg_.log_excerpt() << "daemon stderr: " << daemon_err << "\n";
  }

  std::string runs() const { return dir_ / "runs"; }

  void configure_their_peer(const std::string& our_public_key) {
    wg_.run({"wg", "set", iface_, "peer", our_public_key, "endpoint", daemon_->ready.listen, "allowed-ips",
             std::string(kMoonPrefix) + "::/64"});
  }

  // What the remote moon's raw socket gets: the envelope without the outer
  // IPv6 header, which the kernel strips.
  static std::vector<uint8_t> as_received(const std::vector<uint8_t>& packet, const ZuziLease& from,
                                          const ZuziLease& to) {
    std::vector<uint8_t> sealed = seal(packet, from, to);
    return std::vector<uint8_t>(sealed.begin() + kIpv6HeaderSize, sealed.end());
  }

  // The remote moon sends an envelope to ours; the kernel adds the outer header.
  bool their_moon_sends(const std::vector<uint8_t>& packet) {
    const std::vector<uint8_t> body = as_received(packet, theirs_.lease, ours_.lease);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    const Address a = zuzi_address(ours_.lease.session_id);
    std::memcpy(&to.sin6_addr, a.data(), a.size());
    return ::sendto(raw_.get(), body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(body.size());
  }

  std::optional<std::vector<uint8_t>> their_moon_receives(std::chrono::milliseconds limit) {
    pollfd p{raw_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buffer(4096);
    const ssize_t n = ::recv(raw_.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // Our moon sends until the remote moon gets it (the first waits for a
  // handshake); what it got.
  std::optional<std::vector<uint8_t>> send_to_them(const std::string& text) {
    const auto f = frame(ours_.lease.session_id, theirs_.lease.session_id, text);
    const auto expected =
        as_received(packet(ours_.lease.session_id, theirs_.lease.session_id, text), ours_.lease, theirs_.lease);
    std::optional<std::vector<uint8_t>> got;
    vt::wait_until([&] {
      if (!link_->send_frame(f).has_value()) return true;
      for (auto r = their_moon_receives(250ms); r; r = their_moon_receives(50ms)) {
        if (*r == expected) {
          got = r;
          return true;
        }
      }
      return false;
    });
    return got;
  }

  std::optional<std::vector<uint8_t>> send_to_us(const std::string& text) {
    const auto p = packet(theirs_.lease.session_id, ours_.lease.session_id, text);
    std::optional<std::vector<uint8_t>> got;
    vt::wait_until([&] {
      if (!their_moon_sends(p)) return true;
      if (auto r = link_->read_frame(250ms)) got = std::move(*r);
      return got.has_value();
    });
    return got;
  }

  vt::TempDir dir_;
  interop::Netns netns_;
  std::string iface_;
  interop::WireGuardGo wg_;
  std::array<uint8_t, 32> their_private_{};
  uint16_t their_port_ = 0;
  common::Uuid their_id_ = planet_id(2);
  std::optional<Planet> planet_;
  Moon ours_, theirs_;
  std::optional<Daemon> daemon_;
  UniqueFd raw_;
  std::optional<FakeVmHost> link_;
};

TEST_F(DaemonWithWireGuardGo, WeInitiateThenTrafficBothWaysAndANewKeyRekeys) {
  auto there = send_to_them("hello wireguard-go, 33 bytes....!");
  ASSERT_TRUE(there) << "nothing reached their moon";
  EXPECT_GT(wg_.counter("latest-handshakes", 1), 0u);

  auto back = send_to_us("and back");
  ASSERT_TRUE(back) << "nothing came back to our moon";
  EXPECT_EQ(*back, frame(theirs_.lease.session_id, ours_.lease.session_id, "and back"));

  // Nothing sent since their data arrived: our passive keepalive follows
  // about 10 s later, and wireguard-go counts its 32 bytes.
  const uint64_t received = wg_.counter("transfer", 1);
  EXPECT_TRUE(vt::wait_until([&] { return wg_.counter("transfer", 1) >= received + 32; }, 60s))
      << "wg show transfer never saw our keepalive";

  // A new private key renews our tunnel: we initiate again under the new
  // key, and wireguard-go shows a handshake with it.
  std::array<uint8_t, 32> fresh{};
  common::fill_random(fresh.data(), fresh.size());
  vt::write_file(planet_->key_path(), std::string(reinterpret_cast<const char*>(fresh.data()), fresh.size()), 0600);
  const std::string old_key = planet_->public_key();
  const std::string new_key = interop::base64_key(WireGuardPeer::public_key(fresh));
  ++planet_->revision;
  planet_->write();
  auto ready = planet_->wait_ready(planet_->revision);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->public_key, new_key);
  wg_.run({"wg", "set", iface_, "peer", old_key, "remove"});
  configure_their_peer(new_key);
  EXPECT_EQ(wg_.counter("latest-handshakes", 1), 0u);
  ASSERT_TRUE(send_to_them("after the new key"));
  EXPECT_GT(wg_.counter("latest-handshakes", 1), 0u);
  EXPECT_TRUE(send_to_us("under the new key"));
  EXPECT_TRUE(daemon_->process.running());
}

TEST_F(DaemonWithWireGuardGo, TheyInitiateKeepAliveAndRekey) {
  auto first = send_to_us("they speak first");
  ASSERT_TRUE(first) << "no data after their handshake";
  EXPECT_EQ(*first, frame(theirs_.lease.session_id, ours_.lease.session_id, "they speak first"));
  auto answer = send_to_them("answer");
  ASSERT_TRUE(answer);

  // Their persistent keepalives reach us and are accepted quietly: their
  // transmitted bytes grow while no moon speaks, and traffic still flows.
  wg_.run({"wg", "set", iface_, "peer", planet_->public_key(), "persistent-keepalive", "1"});
  const uint64_t sent = wg_.counter("transfer", 2);
  EXPECT_TRUE(vt::wait_until([&] { return wg_.counter("transfer", 2) >= sent + 2 * 32; }))
      << "no keepalives from wireguard-go";

  // They forget the session (the peer removed and added again): their next
  // packet starts a new handshake that our tunnel accepts in place of the
  // old session.
  wg_.run({"wg", "set", iface_, "peer", planet_->public_key(), "remove"});
  configure_their_peer(planet_->public_key());
  EXPECT_EQ(wg_.counter("latest-handshakes", 1), 0u);
  auto again = send_to_us("a new session");
  ASSERT_TRUE(again);
  EXPECT_GT(wg_.counter("latest-handshakes", 1), 0u);
  EXPECT_TRUE(send_to_them("on the new session"));
  EXPECT_TRUE(daemon_->process.running());
}

// Two minutes into a session that only we send on, our tunnel starts the
// next handshake itself (wireguard-go, the responder, never does), and
// traffic moves to the new session. Real time: about 125 s.
TEST_F(DaemonWithWireGuardGo, WeRekeyAfterTwoMinutesOfSending) {
  ASSERT_TRUE(send_to_them("first session"));
  const uint64_t first = wg_.counter("latest-handshakes", 1);
  ASSERT_GT(first, 0u);
  const auto f = frame(ours_.lease.session_id, theirs_.lease.session_id, "steady");
  bool rekeyed = false;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!rekeyed && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(link_->send_frame(f).has_value());
    while (their_moon_receives(0ms)) {
    }
    std::this_thread::sleep_for(1s);
    rekeyed = wg_.counter("latest-handshakes", 1) > first;
  }
  ASSERT_TRUE(rekeyed) << "no new handshake within 240 s";
  EXPECT_GE(wg_.counter("latest-handshakes", 1), first + 120);
  EXPECT_TRUE(send_to_them("second session"));
  EXPECT_TRUE(send_to_us("both ways"));
}

}  // namespace
}  // namespace verdanook::network::daemon::harness
