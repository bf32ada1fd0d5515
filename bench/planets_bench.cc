// Planet to planet: 1,280-byte IPv6 packets from a moon of one planet to a
// moon of another, side by side in the same run:
//   verdanook  two verdanook-network daemons on 127.0.0.1, the moons fake VM
//              hosts on their link sockets (1,294-byte frames);
//   wg-go      two wireguard-go instances in two network namespaces joined
//              by a veth pair, the moons UDP sockets on their TUN addresses
//              (1,232 bytes of UDP payload: the same 1,280-byte packets).
// Both sides are fed alike: 32 packets a system call (one write of 32
// frames to a link socket; one sendmmsg of 32 datagrams). Each case blasts
// for the given seconds per round, rounds alternating; what arrives per
// second is the throughput (both peers shed what they cannot carry). Needs
// root, wireguard-go and wg; everything runs in namespaces this program
// creates and removes, also when SIGINT, SIGTERM or SIGHUP stops it.
// Run by hand: build/default/bench/verdanook-planets-bench [seconds] [rounds]
// [wg-go] (the last word: the wireguard-go pair alone).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_traffic.h"

#include "common/random.h"
#include "common/unique_fd.h"
#include "network/constants.h"
#include "network/daemon/tests/daemon_harness.h"
#include "network/testing/wireguard_go.h"
#include "network/wireguard/wireguard_peer.h"
#include "tests/support/testing.h"

namespace {

namespace net = verdanook::network;
namespace harness = verdanook::network::daemon::harness;
namespace interop = verdanook::network::interop;
namespace vt = verdanook::testing;
using verdanook::common::UniqueFd;
using namespace std::chrono_literals;
using verdanook::bench::blast;
using Result = verdanook::bench::Rates;

constexpr size_t kPacket = net::kMaxPacketSize;  // 1280
constexpr size_t kUdpPayload = kPacket - net::kIpv6HeaderSize - 8;
constexpr char kWgA[] = "fd56:6572:6461:6e6f::a";
constexpr char kWgB[] = "fd56:6572:6461:6e6f::b";

// Moves the calling thread into the named namespace.
bool enter_netns(const std::string& name) {
  UniqueFd ns(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  return ns.valid() && ::setns(ns.get(), CLONE_NEWNET) == 0;
}

// ---- two wireguard-go instances ----

struct WgPair {
  std::string tag = interop::unique_tag();
  std::string ns_a = "vdbA" + tag, ns_b = "vdbB" + tag;
  interop::Netns a, b;
  interop::WireGuardGo wg_a, wg_b;
  vt::TempDir dir;

  bool start(std::string& why) {
    std::array<uint8_t, 32> key_a{}, key_b{};
    verdanook::common::fill_random(key_a.data(), key_a.size());
    verdanook::common::fill_random(key_b.data(), key_b.size());
    const std::string pub_a = interop::base64_key(net::WireGuardPeer::public_key(key_a));
    const std::string pub_b = interop::base64_key(net::WireGuardPeer::public_key(key_b));
    vt::write_file(dir / "a.key", interop::base64_key(key_a) + "\n", 0600);
    vt::write_file(dir / "b.key", interop::base64_key(key_b) + "\n", 0600);
    const std::string if_a = "vba" + tag, if_b = "vbb" + tag;

    if (auto r = a.enter(ns_a)) return why = *r, false;
    if (auto r = wg_a.start(if_a, dir / "a.log")) return why = *r, false;
    if (auto r = b.enter(ns_b)) return why = *r, false;
    if (auto r = wg_b.start(if_b, dir / "b.log")) return why = *r, false;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "vbv" + tag, "type", "veth", "peer", "name", "vav" + tag, "netns", ns_a},
        {"ip", "addr", "add", "10.77.0.2/24", "dev", "vbv" + tag},
        {"ip", "link", "set", "vbv" + tag, "up"},
        {"ip", "-n", ns_a, "addr", "add", "10.77.0.1/24", "dev", "vav" + tag},
        {"ip", "-n", ns_a, "link", "set", "vav" + tag, "up"},
        {"wg", "set", if_b, "listen-port", "51002", "private-key", dir / "b.key", "peer", pub_a, "endpoint",
         "10.77.0.1:51001", "allowed-ips", std::string(kWgA) + "/128"},
        {"ip", "addr", "add", std::string(kWgB) + "/64", "dev", if_b, "nodad"},
        {"ip", "link", "set", if_b, "mtu", "1420", "up"},
        {"ip", "netns", "exec", ns_a, "wg", "set", if_a, "listen-port", "51001", "private-key", dir / "a.key", "peer",
         pub_b, "endpoint", "10.77.0.2:51002", "allowed-ips", std::string(kWgB) + "/128"},
        {"ip", "-n", ns_a, "addr", "add", std::string(kWgA) + "/64", "dev", if_a, "nodad"},
        {"ip", "-n", ns_a, "link", "set", if_a, "mtu", "1420", "up"},
    };
    for (const auto& step : steps) {
      auto r = vt::run_command(step);
      if (r.status != 0) return why = step[0] + " " + step[1] + " " + step[2] + ": " + r.output, false;
    }
    return true;
  }

  void stop() {
    wg_b.stop();
    b.leave();
    wg_a.stop();
    a.leave();
  }

  Result run(std::chrono::duration<double> span, bool forward) {
    const std::string from_ns = forward ? ns_a : ns_b, to_ns = forward ? ns_b : ns_a;
    const std::string from_addr = forward ? kWgA : kWgB, to_addr = forward ? kWgB : kWgA;
    auto socket_at = [](const std::string& ns, const std::string& addr, uint16_t port) {
      UniqueFd fd;
      std::thread([&] {
        if (!enter_netns(ns)) return;
        fd.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int size = 8 << 20;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(port);
        inet_pton(AF_INET6, addr.c_str(), &s.sin6_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) fd.reset();
      }).join();
      return fd;
    };
    UniqueFd out = socket_at(from_ns, from_addr, 0), in = socket_at(to_ns, to_addr, 9);
    if (!out || !in) return {};
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    inet_pton(AF_INET6, to_addr.c_str(), &to.sin6_addr);
    std::vector<uint8_t> payload(kUdpPayload, 'x'), buffer(2048);
    // As many packets a system call as our daemons get in one write.
    iovec packet{payload.data(), payload.size()};
    std::vector<mmsghdr> batch(verdanook::bench::kFramesPerWrite);
    for (mmsghdr& m : batch) {
      m = {};
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = sizeof to;
      m.msg_hdr.msg_iov = &packet;
      m.msg_hdr.msg_iovlen = 1;
    }
    auto send = [&]() -> uint64_t {
      const int sent = ::sendmmsg(out.get(), batch.data(), static_cast<unsigned>(batch.size()), 0);
      return sent > 0 ? static_cast<uint64_t>(sent) : 0;
    };
    auto receive = [&]() -> uint64_t {
      pollfd p{in.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return 0;
      uint64_t n = 0;
      while (::recv(in.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++n;
      return n;
    };
    // Warm up: the handshake.
    vt::wait_until([&] {
      send();
      pollfd p{in.get(), POLLIN, 0};
      return ::poll(&p, 1, 250) > 0;
    });
    while (receive() > 0) {
    }
    return blast(span, send, receive);
  }
};

void print(const char* name, const char* direction, const Result& r) {
  std::printf("%-10s %-4s sent %9.0f pkt/s   delivered %9.0f pkt/s  %7.1f Mbit/s\n", name, direction, r.sent_per_s,
              r.received_per_s, r.received_per_s * kPacket * 8 / 1e6);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  verdanook::bench::catch_stop_signals();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool reference_only = argc > 3 && std::string(argv[3]) == "wg-go";
  if (seconds <= 0 || rounds <= 0 || argc > 4 || (argc > 3 && !reference_only)) {
    std::fprintf(stderr, "usage: %s [seconds] [rounds] [wg-go]\n", argv[0]);
    return 2;
  }
  if (auto reason = interop::wireguard_go_unavailable()) {
    std::fprintf(stderr, "planets bench: %s\n", reason->c_str());
    return 1;
  }
  ::setenv("VERDANOOK_NETWORK_PROGRAM", VERDANOOK_NETWORK_PROGRAM, 0);
  // Our daemons in a namespace of their own, on its 127.0.0.1.
  interop::Netns ours_ns;
  if (auto r = ours_ns.enter("vdbO" + interop::unique_tag())) {
    std::fprintf(stderr, "planets bench: %s\n", r->c_str());
    return 1;
  }
  verdanook::bench::TwoPlanets ours;
  std::string why;
  if (!reference_only && !ours.start(why)) {
    std::fprintf(stderr, "planets bench: our daemons: %s\n", why.c_str());
    return 1;
  }
  WgPair theirs;
  if (!theirs.start(why)) {
    std::fprintf(stderr, "planets bench: wireguard-go pair: %s\n", why.c_str());
    theirs.stop();
    return 1;
  }
  std::printf("1,280-byte packets, %.1f s per case, %d rounds\n", seconds, rounds);
  std::vector<double> ours_rates, theirs_rates;
  const std::chrono::duration<double> span(seconds);
  for (int round = 0; round < rounds && !verdanook::bench::stop_requested(); ++round) {
    for (bool forward : {true, false}) {
      if (verdanook::bench::stop_requested()) break;
      const char* direction = forward ? "A->B" : "B->A";
      Result o;
      if (!reference_only) {
        o = ours.run(span, forward);
        print("verdanook", direction, o);
      }
      Result t = theirs.run(span, forward);
      print("wg-go", direction, t);
      ours_rates.push_back(o.received_per_s);
      theirs_rates.push_back(t.received_per_s);
    }
  }
  if (verdanook::bench::stop_requested()) {
    theirs.stop();
    return verdanook::bench::exit_status(1);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double o = median(ours_rates), t = median(theirs_rates);
  std::printf("median    verdanook %.0f pkt/s (%.1f Mbit/s), wg-go %.0f pkt/s (%.1f Mbit/s), ratio %.2f\n", o,
              o * kPacket * 8 / 1e6, t, t * kPacket * 8 / 1e6, t > 0 ? o / t : 0.0);
  theirs.stop();
  return verdanook::bench::exit_status(0);
}
