// Moons on the network, end to end: each moon is a process moon whose own
// kernel IPv6 stack sends real frames through its verdanook-vz's network
// bridge to its planet's verdanook-network, which routes them to the other
// moon's link (on the same planet, or over an encrypted tunnel to another
// planet's daemon on 127.0.0.1). The moons ping each other; on one planet
// they also stream over TCP at MTU 1280 and find each other again after the
// daemon restarts.
//
// Needs root for the moons' namespaces; skips with the reason otherwise, or
// where the kernel refuses them. Every wait is bounded by real time.
#include <arpa/inet.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/hex.h"
#include "network/daemon/tests/daemon_harness.h"
#include "network/packet.h"
#include "tests/support/testing.h"
#include "vm-host/vz_run.h"
#include "vm-host/vzl/process/test_moon.h"

namespace verdanook::vm_host {
namespace {

namespace t = verdanook::testing;
namespace h = network::daemon::harness;
namespace moon = verdanook::vzl::process::test_moon;
using testing::VzRun;
using namespace std::chrono_literals;

std::string address_text(const common::Uuid& session) {
  const network::Address a = network::zuzi_address(session);
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, a.data(), text, sizeof text) ? text : "";
}

std::string mac_text(const common::Uuid& session) {
  const network::MacAddress m = network::zuzi_mac(session);
  std::string text;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) text += ':';
    common::append_hex(text, std::span(m).subspan(i, 1));
  }
  return text;
}

// The group both test moons belong to.
common::Uuid group() { return h::planet_id(200); }

class MoonNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = moon::moons_unavailable()) GTEST_SKIP() << t::machine_reason(*why);
    ::setenv("VERDANOOK_NETWORK_PROGRAM", VERDANOOK_NETWORK_PROGRAM, 0);  // an outside choice stays
    t::write_file(dir_ / "kernel", "process moons do not boot it");
    t::make_dirs(dir_ / "runs", 0700);
  }

  // A VM host for `m`, whose link socket is on `planet`, with the moon's
  // network set up as a moon's starter does: the derived MAC (given to the
  // card), no ARP, MTU 1280 and the derived address. Null (a failure) when
  // the moon could not start.
  std::unique_ptr<VzRun> boot(const h::Planet& planet, const h::Moon& m, const std::string& name) {
    const common::Uuid& session = m.lease.session_id;
    const std::string config = dir_ / (name + ".json");
    t::write_file(config, "{\"kernel\":\"" + (dir_ / "kernel") + "\",\"initramfs\":\"" + moon::initramfs() +
                              "\",\"commandLine\":\"console=hvc0\",\"cpus\":1,\"memoryMiB\":512,\"rosetta\":false,"
                              "\"network\":{\"socket\":\"" +
                              planet.link_path(m.lease) + "\",\"mac\":\"" + mac_text(session) + "\",\"address\":\"" +
                              address_text(session) + "\"}}");
    auto run =
        std::make_unique<VzRun>(std::vector<std::string>{config}, std::vector<std::string>{"VZL_BACKEND=process"});
    if (!run->saw_error("zuzi started") || !run->saw_console("moon: ready")) {
      ADD_FAILURE() << name << " did not start: " << run->report() << "\nits console:\n" << run->console();
      return nullptr;
    }
    run->type("ip link set eth0 arp off && ip link set eth0 mtu 1280 && ip link set eth0 up && ip -6 addr add " +
              address_text(session) + "/64 dev eth0 && echo net=up || echo net=down");
    EXPECT_TRUE(run->saw_console("net=up")) << run->console();
    return run;
  }

  // Pings `to` from the moon of `from` until one echo comes back (bounded):
  // the daemon drops frames until it has taken the link in, and between
  // planets the first ones wait for a handshake.
  static bool ping(VzRun& from, const common::Uuid& to) {
    static int attempt = 0;
    bool answered = false;
    t::wait_until(
        [&] {
          const std::string tag = "ping" + std::to_string(++attempt) + "=";
          from.type("ping6 -c 1 -W 2 " + address_text(to) + " >/dev/null 2>&1 && echo " + tag + "ok || echo " + tag +
                    "no");
          from.saw_console(tag);
          answered = from.console().find(tag + "ok") != std::string::npos;
          return answered;
        },
        2 * t::kPatience);
    return answered;
  }

  // 16 MiB of random bytes over TCP from the moon of `from` to port `port`
  // of the moon `to` (whose host is `receiver`); the SHA-256 both ends
  // computed when they agree, else empty.
  static std::string transfer(VzRun& from, VzRun& receiver, const common::Uuid& to, int port) {
    const std::string p = std::to_string(port);
    // busybox's small nc stops reading once its own input ends, so the
    // listener hands the connection to cat instead.
    receiver.type(
        "(nc -l -p " + p +
        " -e sh -c 'cat > /tmp/got'; echo received=$(sha256sum < /tmp/got | cut -c1-64) received.end) & echo listening=" +
        p);
    if (!receiver.saw_console("listening=" + p)) return "";
    // The listener may not be up at once: a refused connect is tried again
    // (bounded).
    from.type(
        "dd if=/dev/urandom of=/tmp/data bs=64k count=256 2>/dev/null; i=0; until nc " + address_text(to) + " " + p +
        " < /tmp/data || [ $i -ge 100 ]; do i=$((i+1)); sleep 0.1; done; echo sent=$(sha256sum < /tmp/data | cut -c1-64) sent.end");
    // Each line ends with its own mark, so that it is read whole.
    auto digest_after = [](VzRun& run, const std::string& label) {
      const std::string mark = " " + label + ".end";
      t::wait_until([&] { return run.saw_console(mark); }, 2 * t::kPatience);
      const std::string& seen = run.console();
      const size_t end = seen.find(mark);
      const size_t at = seen.rfind(label + "=", end);
      if (end == std::string::npos || at == std::string::npos) return std::string();
      return seen.substr(at + label.size() + 1, end - at - label.size() - 1);
    };
    const std::string sent = digest_after(from, "sent");
    const std::string got = digest_after(receiver, "received");
    return !sent.empty() && sent == got ? sent : "";
  }

  t::TempDir dir_;
};

TEST_F(MoonNetworkTest, TwoMoonsOfOnePlanetPingAndStreamThroughItsDaemonAcrossARestart) {
  h::Planet planet(dir_ / "planet", h::planet_id(1));
  const h::Moon one = h::moon(1, planet.id(), group());
  const h::Moon two = h::moon(2, planet.id(), group());
  for (const h::Moon& m : {one, two}) {
    planet.moons.push_back(m.route());
    planet.links.push_back(m.lease);
  }
  planet.write();
  std::string why;
  auto daemon = h::start_daemon(planet, dir_ / "runs", &why);
  ASSERT_TRUE(daemon) << why;

  auto first = boot(planet, one, "one");
  ASSERT_TRUE(first);
  auto second = boot(planet, two, "two");
  ASSERT_TRUE(second);
  EXPECT_TRUE(ping(*first, two.lease.session_id)) << first->console() << daemon->process.err();
  EXPECT_TRUE(ping(*second, one.lease.session_id)) << second->console() << daemon->process.err();

  // A TCP stream of full-size frames (MTU 1280) arrives whole.
  const std::string sent = transfer(*first, *second, two.lease.session_id, 7000);
  EXPECT_EQ(sent.size(), 64u) << first->console() << second->console();

  // A restarted daemon: each VM host's network bridge connects again by
  // itself, without a restart of the moon or its host.
  daemon->process.stop();
  daemon = h::start_daemon(planet, dir_ / "runs", &why);
  ASSERT_TRUE(daemon) << why;
  EXPECT_TRUE(ping(*first, two.lease.session_id)) << first->console() << daemon->process.err();
  EXPECT_TRUE(ping(*second, one.lease.session_id)) << second->console() << daemon->process.err();

  for (VzRun* run : {first.get(), second.get()}) {
    run->type("poweroff -f");
    EXPECT_EQ(run->wait(), 0) << run->errors();
  }
  EXPECT_TRUE(daemon->process.running());
}

TEST_F(MoonNetworkTest, MoonsOfTwoPlanetsPingEachOther) {
  h::Planet a(dir_ / "a", h::planet_id(1));
  h::Planet b(dir_ / "b", h::planet_id(2));
  const h::Moon one = h::moon(1, a.id(), group());
  const h::Moon two = h::moon(2, b.id(), group());
  for (h::Planet* p : {&a, &b}) p->moons = {one.route(), two.route()};
  a.links = {one.lease};
  b.links = {two.lease};
  a.write();
  b.write();
  std::string why;
  auto daemons = h::start_peered_daemons(a, b, dir_ / "runs", &why);
  ASSERT_TRUE(daemons) << why;
  h::Daemon* da = &daemons->a;
  h::Daemon* db = &daemons->b;

  auto first = boot(a, one, "one");
  ASSERT_TRUE(first);
  auto second = boot(b, two, "two");
  ASSERT_TRUE(second);
  EXPECT_TRUE(ping(*first, two.lease.session_id)) << first->console() << da->process.err() << db->process.err();
  EXPECT_TRUE(ping(*second, one.lease.session_id)) << second->console() << da->process.err() << db->process.err();

  for (VzRun* run : {first.get(), second.get()}) {
    run->type("poweroff -f");
    EXPECT_EQ(run->wait(), 0) << run->errors();
  }
  EXPECT_TRUE(da->process.running());
  EXPECT_TRUE(db->process.running());
}

}  // namespace
}  // namespace verdanook::vm_host
