// Moon traffic through verdanook-network daemons, for the benchmarks that
// run the built program: one planet with two moons, or two planets on
// 127.0.0.1 with a moon each, the moons fake VM hosts on their link
// sockets. A sender writes 1,294-byte frames (1,280-byte packets) in
// batches of 32 a system call, as a VM host's buffered writer would, as
// fast as its socket takes them; a receiver counts whole frames. A peer
// compared with them is fed the same 32 packets a system call. Header-only:
// each benchmark is one file.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/constants.h"
#include "network/daemon/tests/daemon_harness.h"
#include "stop_signal.h"
#include "tests/support/testing.h"

namespace verdanook::bench {

namespace harness = network::daemon::harness;
inline constexpr size_t kBenchPacket = network::kMaxPacketSize;  // 1280
inline constexpr int kFramesPerWrite = 32;

struct Rates {
  double sent_per_s = 0;
  double received_per_s = 0;
};

// Runs `send` in a loop for `span` (less when a stop is requested) while
// `receive` counts arrivals on its own thread, then lets late arrivals
// drain for 300 ms.
template <class Send, class Receive>
Rates blast(std::chrono::duration<double> span, Send send, Receive receive) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread receiver([&] {
    while (!stop.load()) received += receive();
  });
  uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < span && !stop_requested()) sent += send();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  receiver.join();
  return Rates{static_cast<double>(sent) / seconds, static_cast<double>(received.load()) / seconds};
}

// Frames of 1,294 bytes from moon `src` to `dst` through host `from` to
// host `to`, for `span`.
inline Rates move_frames(harness::FakeVmHost& from, harness::FakeVmHost& to, const harness::Moon& src,
                         const harness::Moon& dst, std::chrono::duration<double> span) {
  const auto f = harness::frame(src.lease.session_id, dst.lease.session_id,
                                std::string(kBenchPacket - network::kIpv6HeaderSize, 'x'));
  std::vector<uint8_t> wire(network::kFrameLengthPrefixSize + f.size());
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<uint8_t>(f.size() >> (24 - 8 * i));
  std::copy(f.begin(), f.end(), wire.begin() + 4);
  std::vector<uint8_t> batch;
  for (int i = 0; i < kFramesPerWrite; ++i) batch.insert(batch.end(), wire.begin(), wire.end());
  std::vector<uint8_t> sink(1 << 20);
  uint64_t carry = 0;
  return blast(
      span, [&] { return from.send_bytes(batch).has_value() ? uint64_t{kFramesPerWrite} : 0; },
      [&]() -> uint64_t {
        pollfd p{to.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) return 0;
        const ssize_t n = ::recv(to.fd(), sink.data(), sink.size(), 0);
        if (n <= 0) return 0;
        carry += static_cast<uint64_t>(n);
        const uint64_t frames = carry / wire.size();
        carry %= wire.size();
        return frames;
      });
}

// Sends one frame until it arrives: the link is taken in, and between
// planets the handshake is done.
inline bool warm_up(harness::FakeVmHost& from, harness::FakeVmHost& to, const harness::Moon& src,
                    const harness::Moon& dst) {
  return harness::deliver(from, to, src, dst, "warm").has_value();
}

// One planet, moons one and two on it, both linked.
struct OnePlanet {
  testing::TempDir dir;
  std::optional<harness::Planet> planet;
  harness::Moon one, two;
  std::optional<harness::Daemon> daemon;
  std::optional<harness::FakeVmHost> host_one, host_two;

  bool start(std::string& why) {
    testing::make_dirs(dir / "runs", 0700);
    planet.emplace(dir / "a", harness::planet_id(1));
    one = harness::moon(1, planet->id(), harness::planet_id(200));
    two = harness::moon(2, planet->id(), harness::planet_id(200));
    planet->moons = {one.route(), two.route()};
    planet->links = {one.lease, two.lease};
    planet->write();
    daemon = harness::start_daemon(*planet, dir / "runs", &why);
    if (!daemon) return false;
    auto a = harness::FakeVmHost::connect(planet->link_path(one.lease), testing::kPatience);
    auto b = harness::FakeVmHost::connect(planet->link_path(two.lease), testing::kPatience);
    if (!a || !b) return why = "link sockets do not accept", false;
    host_one.emplace(std::move(*a));
    host_two.emplace(std::move(*b));
    if (!warm_up(*host_one, *host_two, one, two) || !warm_up(*host_two, *host_one, two, one)) {
      return why = "no frame crossed", false;
    }
    return true;
  }

  Rates run(std::chrono::duration<double> span, bool forward) {
    return forward ? move_frames(*host_one, *host_two, one, two, span)
                   : move_frames(*host_two, *host_one, two, one, span);
  }
};

// Two planets on 127.0.0.1, moon one on A and moon two on B.
struct TwoPlanets {
  testing::TempDir dir;
  std::optional<harness::Planet> a, b;
  harness::Moon one, two;
  std::optional<harness::DaemonPair> daemons;
  std::optional<harness::FakeVmHost> la, lb;

  bool start(std::string& why) {
    testing::make_dirs(dir / "runs", 0700);
    a.emplace(dir / "a", harness::planet_id(1));
    b.emplace(dir / "b", harness::planet_id(2));
    one = harness::moon(1, a->id(), harness::planet_id(200));
    two = harness::moon(2, b->id(), harness::planet_id(200));
    for (harness::Planet* p : {&*a, &*b}) p->moons = {one.route(), two.route()};
    a->links = {one.lease};
    b->links = {two.lease};
    a->write();
    b->write();
    daemons = harness::start_peered_daemons(*a, *b, dir / "runs", &why);
    if (!daemons) return false;
    auto link_a = harness::FakeVmHost::connect(a->link_path(one.lease), testing::kPatience);
    auto link_b = harness::FakeVmHost::connect(b->link_path(two.lease), testing::kPatience);
    if (!link_a || !link_b) return why = "link sockets do not accept", false;
    la.emplace(std::move(*link_a));
    lb.emplace(std::move(*link_b));
    if (!warm_up(*la, *lb, one, two) || !warm_up(*lb, *la, two, one)) return why = "no frame crossed", false;
    return true;
  }

  Rates run(std::chrono::duration<double> span, bool forward) {
    return forward ? move_frames(*la, *lb, one, two, span) : move_frames(*lb, *la, two, one, span);
  }
};

}  // namespace verdanook::bench
