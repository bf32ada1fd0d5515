// verdanook-network as built, measured from outside by hand:
//   moons    frames per second between two moons of one planet (two fake
//            VM hosts on its link sockets, 1,294-byte frames, both ways)
//   planets  the same between a moon on each of two planets on 127.0.0.1
//   reload   the time from writing a configuration with a new revision to
//            the ready file showing it, with 4,096 moons in the
//            configuration (and with 2, to show what the moons cost); the
//            daemon reads its configuration every 250 ms, so up to that
//            much of each figure is the wait for the next tick
//   idle     with a configuration of about 1 MB (255 links, 4,096 moons)
//            that does not change: the daemon's CPU while nothing moves
//            (per 250 ms tick), then one-way moon-to-moon latency of a
//            frame every 2 ms (median, p99, max: the longest stall)
//   flood    one moon floods another (which never reads) as fast as its
//            socket takes frames, while an unrelated pair sends 200 frames/s:
//            the flood's offered rate, the pair's loss, the daemon's memory
//   quiet    two moons of one planet, one frame every 5 ms (200 frames/s),
//            nothing else moving: one-way latency (median, p99, max) and
//            frames lost, with a configuration of about 1 MB (255 links,
//            4,096 moons) and then with one of two moons, and where the
//            daemon dropped what was lost (when it reports its drops); run
//            it on a loaded machine to see what the configuration costs
//   crossed  8 planets on 127.0.0.1, a moon on each, full mesh; every moon
//            sends to every other at once and again every second, in step
//            (so the handshakes cross): time from the first send to each of
//            the 56 ordered pairs' first delivered frame, over fresh daemons
//            per round; pairs still undelivered after 30 s are counted
// Usage: build/default/bench/verdanook-daemon-bench [moons|planets|reload|idle|flood|quiet|crossed]
//        [seconds-per-round|reloads|seconds|frames] [rounds]
// Figures are medians over the rounds; state the machine's load with them.
// SIGINT, SIGTERM or SIGHUP end a run early, with its daemons stopped and
// its folders removed.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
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
  for (int round = 0; round < rounds && !vb::stop_requested(); ++round) {
    for (bool forward : {true, false}) {
      if (vb::stop_requested()) break;
      const vb::Rates r = setup.run(std::chrono::duration<double>(seconds), forward);
      std::printf("  %s offered %9.0f frames/s  delivered %9.0f frames/s  %7.1f Mbit/s\n", forward ? "1->2" : "2->1",
                  r.sent_per_s, r.received_per_s, r.received_per_s * vb::kBenchPacket * 8 / 1e6);
      std::fflush(stdout);
      delivered.push_back(r.received_per_s);
    }
  }
  const double m = median(delivered);
  std::printf("%s median delivered %.0f frames/s (%.1f Mbit/s of packets)\n", name, m, m * vb::kBenchPacket * 8 / 1e6);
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
  for (int i = 0; i < reloads && !vb::stop_requested(); ++i) {
    ++planet.revision;
    const auto written = Clock::now();
    planet.write();
    bool shown = false;
    // Polls the ready file as fast as it can be read, for at most a minute.
    for (long spin = 0; spin < 10'000'000 && Clock::now() - written < 60s && !vb::stop_requested(); ++spin) {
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
    if (vb::stop_requested()) return 1;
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

// CPU seconds the main thread of `pid` (the routing task) has run so far,
// from the scheduler's nanosecond count, or -1.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ran_ns = 0;
  if (!(stat >> ran_ns)) return -1;
  return static_cast<double>(ran_ns) / 1e9;
}

// Moons 1 to `count` of `planet`, each routed and linked on it.
std::vector<harness::Moon> add_linked_moons(harness::Planet& planet, int count) {
  std::vector<harness::Moon> linked;
  for (int n = 1; n <= count; ++n) {
    linked.push_back(harness::moon(static_cast<uint8_t>(n), planet.id(), harness::planet_id(200)));
    planet.moons.push_back(linked.back().route());
    planet.links.push_back(linked.back().lease);
  }
  return linked;
}

int idle(double seconds) {
  vt::TempDir dir;
  vt::make_dirs(dir / "runs", 0700);
  harness::Planet planet(dir / "a", harness::planet_id(1));
  const std::vector<harness::Moon> linked = add_linked_moons(planet, 255);
  for (uint32_t n = 1; planet.moons.size() < 4096; ++n) planet.moons.push_back(numbered_route(n, planet.id()));
  planet.write();
  std::string why;
  auto daemon = harness::start_daemon(planet, dir / "runs", &why);
  if (!daemon) {
    std::fprintf(stderr, "daemon bench: idle: %s\n", why.c_str());
    return 1;
  }
  auto one = harness::FakeVmHost::connect(planet.link_path(linked[0].lease), vt::kPatience);
  auto two = harness::FakeVmHost::connect(planet.link_path(linked[1].lease), vt::kPatience);
  if (!one || !two || !harness::deliver(*one, *two, linked[0], linked[1], "warm")) {
    std::fprintf(stderr, "daemon bench: idle: no frame crossed\n");
    return 1;
  }
  std::printf("idle: configuration of %zu bytes, 255 links, 4,096 moons, %.0f s per phase\n",
              vt::read_file(planet.config_path()).size(), seconds);
  const pid_t pid = daemon->process.pid();
  vb::sleep_unless_stopped(1s);
  const double cpu_before = cpu_seconds(pid);
  vb::sleep_unless_stopped(std::chrono::duration<double>(seconds));
  const double cpu = cpu_seconds(pid) - cpu_before;
  const double ticks = seconds * 4;
  std::printf("  idle CPU of the routing task %.3f %% of a core, %.3f ms per tick\n", 100 * cpu / seconds,
              1000 * cpu / ticks);

  // One-way latency: each frame carries its send time.
  std::vector<double> latency_ms;
  const auto start = Clock::now();
  uint64_t sent = 0;
  while (Clock::now() - start < std::chrono::duration<double>(seconds) && !vb::stop_requested()) {
    const auto t = Clock::now();
    const long long stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const auto f = harness::frame(linked[0].lease.session_id, linked[1].lease.session_id, std::to_string(stamp));
    if (one->send_frame(f)) ++sent;
    // Reads what arrived until the next frame is due.
    const auto due = t + 2ms;
    while (Clock::now() < due) {
      auto got = two->read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()) + 1ms);
      if (!got) break;
      const std::string text(got->begin() + 54, got->end());
      const long long then = std::stoll(text);
      const long long now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      latency_ms.push_back(static_cast<double>(now - then) / 1e6);
    }
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  if (latency_ms.empty()) {
    std::fprintf(stderr, "daemon bench: idle: no frame arrived\n");
    return 1;
  }
  std::printf("  latency of %zu of %llu frames: median %.3f ms  p99 %.3f ms  max %.3f ms\n", latency_ms.size(),
              static_cast<unsigned long long>(sent), latency_ms[latency_ms.size() / 2],
              latency_ms[latency_ms.size() * 99 / 100], latency_ms.back());
  return 0;
}

int flood(double seconds) {
  vt::TempDir dir;
  vt::make_dirs(dir / "runs", 0700);
  harness::Planet planet(dir / "a", harness::planet_id(1));
  const std::vector<harness::Moon> m = add_linked_moons(planet, 4);
  planet.write();
  std::string why;
  auto daemon = harness::start_daemon(planet, dir / "runs", &why);
  if (!daemon) {
    std::fprintf(stderr, "daemon bench: flood: %s\n", why.c_str());
    return 1;
  }
  std::vector<harness::FakeVmHost> h;
  for (const auto& moon : m) {
    auto c = harness::FakeVmHost::connect(planet.link_path(moon.lease), vt::kPatience);
    if (!c) return std::fprintf(stderr, "daemon bench: flood: no link\n"), 1;
    h.push_back(std::move(*c));
  }
  if (!harness::deliver(h[0], h[1], m[0], m[1], "warm") || !harness::deliver(h[2], h[3], m[2], m[3], "warm")) {
    return std::fprintf(stderr, "daemon bench: flood: no frame crossed\n"), 1;
  }
  const long rss_before = harness::resident_kib(daemon->process.pid());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flooded{0}, heard{0};
  std::thread flooder([&] {
    const auto f = harness::frame(m[0].lease.session_id, m[1].lease.session_id, std::string(1000, 'f'));
    std::vector<uint8_t> batch;
    for (int i = 0; i < vb::kFramesPerWrite; ++i) {
      for (int b = 0; b < 4; ++b) batch.push_back(static_cast<uint8_t>(f.size() >> (24 - 8 * b)));
      batch.insert(batch.end(), f.begin(), f.end());
    }
    while (!stop.load() && h[0].send_bytes(batch)) flooded += vb::kFramesPerWrite;
  });
  std::atomic<bool> stop_listening{false};
  std::thread listener([&] {
    while (!stop_listening.load()) {
      if (h[3].read_frame(50ms)) ++heard;
    }
  });
  const auto start = Clock::now();
  uint64_t sent = 0;
  for (; Clock::now() - start < std::chrono::duration<double>(seconds) && !vb::stop_requested(); ++sent) {
    (void)h[2].send_frame(harness::frame(m[2].lease.session_id, m[3].lease.session_id, "quiet"));
    std::this_thread::sleep_until(start + (sent + 1) * 5ms);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_after = harness::resident_kib(daemon->process.pid());
  stop = true;
  flooder.join();
  std::this_thread::sleep_for(500ms);
  stop_listening = true;
  listener.join();
  std::printf("flood: %.0f frames/s offered by one moon for %.1f s\n", static_cast<double>(flooded.load()) / took,
              took);
  std::printf("  unrelated pair: %llu sent, %llu received, %.2f %% lost\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(heard.load()),
              sent ? 100.0 * static_cast<double>(sent - std::min<uint64_t>(sent, heard.load())) / sent : 0.0);
  std::printf("  daemon resident memory %ld KiB before, %ld KiB at the end of the flood\n", rss_before, rss_after);
  return 0;
}

struct QuietRun {
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  int lost = 0;
};

// Latency and loss of `frames` frames, one every 5 ms, from the first of two
// linked moons to the second, on a planet with `links` linked moons and
// `moons` routes; nullopt when the daemon does not start or no frame crosses.
std::optional<QuietRun> quiet_pair(int links, size_t moons, int frames) {
  vt::TempDir dir;
  vt::make_dirs(dir / "runs", 0700);
  harness::Planet planet(dir / "a", harness::planet_id(1));
  const std::vector<harness::Moon> linked = add_linked_moons(planet, links);
  for (uint32_t n = 1; planet.moons.size() < moons; ++n) planet.moons.push_back(numbered_route(n, planet.id()));
  planet.write();
  std::string why;
  auto daemon = harness::start_daemon(planet, dir / "runs", &why, harness::reporting_drops());
  if (!daemon) return std::fprintf(stderr, "daemon bench: quiet: %s\n", why.c_str()), std::nullopt;
  auto one = harness::FakeVmHost::connect(planet.link_path(linked[0].lease), vt::kPatience);
  auto two = harness::FakeVmHost::connect(planet.link_path(linked[1].lease), vt::kPatience);
  if (!one || !two || !harness::deliver(*one, *two, linked[0], linked[1], "warm")) {
    return std::fprintf(stderr, "daemon bench: quiet: no frame crossed\n"), std::nullopt;
  }
  // What the warm-up lost (a frame sent before the link was taken in) is
  // not the run's.
  std::this_thread::sleep_for(300ms);
  const harness::DropReport warm_drops = harness::last_drop_report(daemon->process.err());
  // Copies of "warm" that deliver() sent may still come; they carry no number.
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  };
  std::vector<double> latency_ms;
  std::atomic<int> received{0};
  std::atomic<bool> sending_done{false};
  std::thread reader([&] {
    // Once the last frame went, late ones have two seconds after the one before.
    auto quiet_since = Clock::now();
    while (received.load() < frames) {
      auto got = two->read_frame(20ms);
      if (!got) {
        if (!sending_done.load()) {
          quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since > 2s) {
          break;
        }
        continue;
      }
      quiet_since = Clock::now();
      const std::string text(got->begin() + 54, got->end());
      if (text.empty() || text[0] < '0' || text[0] > '9') continue;
      latency_ms.push_back(static_cast<double>(now_ns() - std::stoll(text)) / 1e6);
      ++received;
    }
  });
  const auto start = Clock::now();
  int sent = 0;
  for (; sent < frames; ++sent) {
    std::this_thread::sleep_until(start + sent * 5ms);
    const auto f = harness::frame(linked[0].lease.session_id, linked[1].lease.session_id, std::to_string(now_ns()));
    if (!one->send_frame(f)) break;
  }
  sending_done = true;
  reader.join();
  std::sort(latency_ms.begin(), latency_ms.end());
  const size_t n = latency_ms.size();
  const QuietRun run{n ? latency_ms[n / 2] : 0.0, n ? latency_ms[n * 99 / 100] : 0.0, n ? latency_ms.back() : 0.0,
                     sent - received.load()};
  std::printf(
      "  %3d links, %4zu moons, %7zu-byte configuration: %d of %d frames arrived, %d lost; latency median "
      "%.3f ms  p99 %.3f ms  max %.3f ms\n",
      links, moons, vt::read_file(planet.config_path()).size(), received.load(), sent, run.lost, run.median_ms,
      run.p99_ms, run.max_ms);
  // The daemon reports its drops at its next tick.
  std::this_thread::sleep_for(300ms);
  for (const auto& [name, reasons] : harness::last_drop_report(daemon->process.err())) {
    for (const auto& [reason, count] : reasons) {
      auto earlier = warm_drops.find(name);
      const uint64_t before =
          earlier == warm_drops.end() || !earlier->second.contains(reason) ? 0 : earlier->second.at(reason);
      if (count > before) {
        std::printf("    the daemon dropped %llu from %s: %s\n", static_cast<unsigned long long>(count - before),
                    name.c_str(), reason.c_str());
      }
    }
  }
  std::fflush(stdout);
  return run;
}

int quiet(int frames, int rounds) {
  std::printf("quiet: %d frames at 200 frames/s per case, %d rounds\n", frames, rounds);
  struct Case {
    const char* name;
    int links;
    size_t moons;
    std::vector<QuietRun> runs;
  };
  Case cases[] = {{"about 1 MB (255 links, 4,096 moons)", 255, 4096, {}}, {"two moons", 2, 2, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      auto run = quiet_pair(c.links, c.moons, frames);
      if (!run) return 1;
      c.runs.push_back(*run);
    }
  }
  for (const Case& c : cases) {
    std::vector<double> medians, p99s;
    double worst = 0;
    int lost = 0;
    for (const QuietRun& r : c.runs) {
      medians.push_back(r.median_ms);
      p99s.push_back(r.p99_ms);
      worst = std::max(worst, r.max_ms);
      lost += r.lost;
    }
    std::printf(
        "quiet, %s: over %d rounds median of medians %.3f ms, median p99 %.3f ms, worst %.3f ms, %d of %d "
        "frames lost\n",
        c.name, rounds, median(medians), median(p99s), worst, lost, rounds * frames);
  }
  return 0;
}

// One round of `crossed`: the seconds to each ordered pair's first frame,
// with -1 for a pair that got none within the limit.
std::vector<double> crossed_round(std::string& why) {
  constexpr int kPlanets = 8;
  constexpr auto kLimit = 30s;
  vt::TempDir dir;
  vt::make_dirs(dir / "runs", 0700);
  std::vector<harness::Planet> planets;
  std::vector<harness::Moon> moons;
  for (int i = 0; i < kPlanets; ++i) {
    planets.emplace_back(dir / ("p" + std::to_string(i)), harness::planet_id(static_cast<uint8_t>(i + 1)));
    moons.push_back(harness::moon(static_cast<uint8_t>(i + 1), planets.back().id(), harness::planet_id(200)));
  }
  for (int i = 0; i < kPlanets; ++i) {
    for (const auto& m : moons) planets[i].moons.push_back(m.route());
    planets[i].links = {moons[i].lease};
    planets[i].write();
  }
  std::vector<harness::Daemon> daemons;
  for (auto& p : planets) {
    auto d = harness::start_daemon(p, dir / "runs", &why);
    if (!d) return {};
    daemons.push_back(std::move(*d));
  }
  for (int i = 0; i < kPlanets; ++i) {
    for (int j = 0; j < kPlanets; ++j) {
      if (i != j) planets[i].add_peer(planets[j], daemons[j].ready.listen);
    }
    ++planets[i].revision;
    planets[i].write();
  }
  for (auto& p : planets) {
    if (!p.wait_ready(p.revision)) return why = "a daemon did not take its peers in", std::vector<double>{};
  }
  std::vector<harness::FakeVmHost> hosts;
  for (int i = 0; i < kPlanets; ++i) {
    auto h = harness::FakeVmHost::connect(planets[i].link_path(moons[i].lease), vt::kPatience);
    if (!h) return why = "a link socket does not accept", std::vector<double>{};
    hosts.push_back(std::move(*h));
  }
  // The daemons take the link connections in before anything is sent.
  std::this_thread::sleep_for(500ms);

  std::mutex lock;
  std::map<std::pair<int, int>, double> first;  // (from, to) -> seconds
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int to = 0; to < kPlanets; ++to) {
    readers.emplace_back([&, to] {
      while (!stop.load()) {
        auto f = hosts[to].read_frame(50ms);
        if (!f || f->size() <= 54) continue;
        const int from = (*f)[54] - 'a';
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        std::lock_guard<std::mutex> held(lock);
        first.try_emplace({from, to}, at);
      }
    });
  }
  for (int second = 0; Clock::now() - start < kLimit && !vb::stop_requested(); ++second) {
    {
      std::lock_guard<std::mutex> held(lock);
      if (first.size() == static_cast<size_t>(kPlanets * (kPlanets - 1))) break;
    }
    for (int from = 0; from < kPlanets; ++from) {
      for (int to = 0; to < kPlanets; ++to) {
        if (from == to) continue;
        const std::string text(1, static_cast<char>('a' + from));
        (void)hosts[from].send_frame(harness::frame(moons[from].lease.session_id, moons[to].lease.session_id, text));
      }
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
  }
  stop = true;
  for (auto& t : readers) t.join();
  std::vector<double> took;
  for (int from = 0; from < kPlanets; ++from) {
    for (int to = 0; to < kPlanets; ++to) {
      if (from == to) continue;
      auto it = first.find({from, to});
      took.push_back(it == first.end() ? -1 : it->second);
    }
  }
  return took;
}

int crossed(int rounds) {
  std::vector<double> all;
  size_t stuck = 0;
  std::printf("crossed: 8 planets, 56 ordered pairs, %d rounds\n", rounds);
  for (int round = 0; round < rounds && !vb::stop_requested(); ++round) {
    std::string why;
    auto took = crossed_round(why);
    if (took.empty()) {
      std::fprintf(stderr, "daemon bench: crossed: %s\n", why.c_str());
      return 1;
    }
    std::vector<double> delivered;
    size_t missing = 0;
    for (double t : took) {
      if (t < 0) {
        ++missing;
      } else {
        delivered.push_back(t);
      }
    }
    std::sort(delivered.begin(), delivered.end());
    std::printf("  round %d: median %.3f s  p99 %.3f s  max %.3f s  undelivered after 30 s: %zu\n", round + 1,
                delivered.empty() ? 0 : delivered[delivered.size() / 2],
                delivered.empty() ? 0 : delivered[delivered.size() * 99 / 100],
                delivered.empty() ? 0 : delivered.back(), missing);
    std::fflush(stdout);
    all.insert(all.end(), delivered.begin(), delivered.end());
    stuck += missing;
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    std::printf("crossed over all rounds: median %.3f s  p99 %.3f s  max %.3f s  undelivered %zu\n",
                all[all.size() / 2], all[all.size() * 99 / 100], all.back(), stuck);
  }
  return 0;
}

// The mode's run; its daemons and folders are gone when it returns.
int run(const std::string& mode, double amount, int rounds) {
  if (mode == "moons") return traffic<vb::OnePlanet>("moons", amount > 0 ? amount : 3, rounds);
  if (mode == "planets") return traffic<vb::TwoPlanets>("planets", amount > 0 ? amount : 3, rounds);
  if (mode == "reload") return reload(amount > 0 ? static_cast<int>(amount) : 20);
  if (mode == "idle") return idle(amount > 0 ? amount : 10);
  if (mode == "flood") return flood(amount > 0 ? amount : 10);
  if (mode == "quiet") return quiet(amount > 0 ? static_cast<int>(amount) : 1000, rounds);
  if (mode == "crossed") return crossed(amount > 0 ? static_cast<int>(amount) : 3);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  vb::catch_stop_signals();
  const std::string mode = argc > 1 ? argv[1] : "moons";
  const double amount = argc > 2 ? std::atof(argv[2]) : 0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (argc > 4 || amount < 0 || rounds <= 0) {
    std::fprintf(
        stderr,
        "usage: %s [moons|planets|reload|idle|flood|quiet|crossed] [seconds-per-round|reloads|seconds|frames] [rounds]\n",
        argv[0]);
    return 2;
  }
  ::setenv("VERDANOOK_NETWORK_PROGRAM", VERDANOOK_NETWORK_PROGRAM, 0);
  const int status = run(mode, amount, rounds);
  if (status >= 0) return vb::exit_status(status);
  std::fprintf(
      stderr,
      "usage: %s [moons|planets|reload|idle|flood|quiet|crossed] [seconds-per-round|reloads|seconds|frames] [rounds]\n",
      argv[0]);
  return 2;
}
