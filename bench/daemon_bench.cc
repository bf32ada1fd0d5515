// verdanook-network as built, measured from outside by hand:
//   moons    frames per second between two moons of one planet (two fake
//            VM hosts on its link sockets, 1,294-byte frames, both ways)
//   planets  the same between a moon on each of two planets on 127.0.0.1
//   reload   the time from writing a configuration with a new revision to
//            the ready file showing it, with 4,096 moons in the
//            configuration (and with 2, to show what the moons cost); the
//            daemon reads its configuration every 250 ms, so up to that
//            much of each figure is the wait for the next tick
// Usage: build/default/bench/verdanook-daemon-bench [moons|planets|reload]
//        [seconds-per-round|reloads] [rounds]
// Figures are medians over the rounds; state the machine's load with them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon_traffic.h"

#include "common/uuid.h"

namespace {

namespace vb = verdanook::bench;
namespace harness = verdanook::network::daemon::harness;
namespace vt = verdanook::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Setup>
int traffic(const char* name, double seconds, int rounds) {
  Setup setup;
  std::string why;
  if (!setup.start(why)) {
    std::fprintf(stderr, "daemon bench: %s: %s\n", name, why.c_str());
    return 1;
  }
  std::printf("%s: 1,294-byte frames, %.1f s per case, %d rounds\n", name, seconds, rounds);
  std::vector<double> delivered;
  for (int round = 0; round < rounds; ++round) {
    for (bool forward : {true, false}) {
      const vb::Rates r = setup.run(std::chrono::duration<double>(seconds), forward);
      std::printf("  %s offered %9.0f frames/s  delivered %9.0f frames/s  %7.1f Mbit/s\n", forward ? "1->2" : "2->1",
                  r.sent_per_s, r.received_per_s, r.received_per_s * vb::kBenchPacket * 8 / 1e6);
      std::fflush(stdout);
      delivered.push_back(r.received_per_s);
    }
  }
  const double m = median(delivered);
  std::printf("%s median delivered %.0f frames/s (%.1f Mbit/s of packets)\n", name, m,
              m * vb::kBenchPacket * 8 / 1e6);
  return 0;
}

// A route for moon number `n` of `owner`, beyond the harness's 256.
verdanook::network::ZuziRoute numbered_route(uint32_t n, const verdanook::common::Uuid& owner) {
  std::array<uint8_t, 16> s{}, g{};
  s[0] = 0x31;
  s[1] = static_cast<uint8_t>(n >> 8);
  s[2] = static_cast<uint8_t>(n);
  s[6] = 0x40;
  s[8] = 0x80;
  g = s;
  g[0] = 0x61;
  return {verdanook::common::Uuid(s), owner, 1, verdanook::common::Uuid(g), harness::planet_id(200), true};
}

// Milliseconds from each write to the ready file's new revision.
std::vector<double> reload_times(size_t moons, int reloads, std::string& why) {
  vt::TempDir dir;
  vt::make_dirs(dir / "runs", 0700);
  harness::Planet planet(dir / "a", harness::planet_id(1));
  const harness::Moon linked = harness::moon(1, planet.id(), harness::planet_id(200));
  planet.moons.push_back(linked.route());
  planet.links = {linked.lease};
  for (uint32_t n = 1; planet.moons.size() < moons; ++n) planet.moons.push_back(numbered_route(n, planet.id()));
  planet.write();
  auto daemon = harness::start_daemon(planet, dir / "runs", &why);
  if (!daemon) return {};
  std::vector<double> took;
  for (int i = 0; i < reloads; ++i) {
    ++planet.revision;
    const auto written = Clock::now();
    planet.write();
    bool shown = false;
    // Polls the ready file as fast as it can be read, for at most a minute.
    for (long spin = 0; spin < 10'000'000 && Clock::now() - written < 60s; ++spin) {
      auto ready = harness::read_ready(planet.ready_path());
      if (ready && ready->revision == planet.revision) {
        shown = true;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    if (!shown) {
      why = "revision " + std::to_string(planet.revision) + " never showed";
      return {};
    }
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written).count());
    // Spread the writes over the tick's phase.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 7)));
  }
  return took;
}

int reload(int reloads) {
  for (size_t moons : {size_t{2}, size_t{4096}}) {
    std::string why;
    auto took = reload_times(moons, reloads, why);
    if (took.empty()) {
      std::fprintf(stderr, "daemon bench: reload with %zu moons: %s\n", moons, why.c_str());
      return 1;
    }
    std::sort(took.begin(), took.end());
    std::printf("reload, %4zu moons, %d writes: min %6.1f ms  median %6.1f ms  max %6.1f ms\n", moons, reloads,
                took.front(), took[took.size() / 2], took.back());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "moons";
  const double amount = argc > 2 ? std::atof(argv[2]) : 0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (argc > 4 || amount < 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [moons|planets|reload] [seconds-per-round|reloads] [rounds]\n", argv[0]);
    return 2;
  }
  ::setenv("VERDANOOK_NETWORK_PROGRAM", VERDANOOK_NETWORK_PROGRAM, 0);
  if (mode == "moons") return traffic<vb::OnePlanet>("moons", amount > 0 ? amount : 3, rounds);
  if (mode == "planets") return traffic<vb::TwoPlanets>("planets", amount > 0 ? amount : 3, rounds);
  if (mode == "reload") return reload(amount > 0 ? static_cast<int>(amount) : 20);
  std::fprintf(stderr, "usage: %s [moons|planets|reload] [seconds-per-round|reloads] [rounds]\n", argv[0]);
  return 2;
}
