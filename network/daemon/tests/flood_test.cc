// One moon flooding its link while an unrelated pair of moons talks
// quietly on the same daemon: the flood loses its own frames, the quiet
// pair loses none, and the daemon's memory stays where it was.
//
// Nothing is timed. The flood writes as fast as its socket takes frames
// until the quiet pair is done (bounded by a frame count); the quiet moon
// sends each frame exactly once and every one must arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/constants.h"
#include "network/daemon/tests/daemon_harness.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon::harness {
namespace {

namespace vt = verdanook::testing;
using namespace std::chrono_literals;

constexpr int kQuietFrames = 300;
// The flood stops here at the latest, whatever the quiet pair does.
constexpr uint64_t kMaxFloodFrames = 200'000'000;
constexpr int kFramesPerWrite = 32;
// Resident memory may grow this much over the flood: well above allocator
// noise, far below what keeping the flood's frames would take.
constexpr long kRssGrowthBoundKib = 8 * 1024;

common::Uuid group() { return planet_id(200); }

std::optional<FakeVmHost> connect(const Planet& p, const Moon& m) {
  auto h = FakeVmHost::connect(p.link_path(m.lease), vt::kPatience);
  if (!h) return std::nullopt;
  return std::move(*h);
}

TEST(DaemonFlood, AFloodingMoonLosesOnlyItsOwnFrames) {
  vt::TempDir dir;
  const std::string out = dir / "out";
  vt::make_dirs(out, 0700);
  Planet p(dir / "p", planet_id(1));
  // Two flooding moons (one sink that reads, one that never does) and the
  // quiet pair.
  const Moon flood_a = moon(1, p.id(), group()), sink_a = moon(2, p.id(), group());
  const Moon flood_b = moon(3, p.id(), group()), sink_b = moon(4, p.id(), group());
  const Moon quiet = moon(5, p.id(), group()), listener = moon(6, p.id(), group());
  for (const Moon* m : {&flood_a, &sink_a, &flood_b, &sink_b, &quiet, &listener}) {
    p.moons.push_back(m->route());
    p.links.push_back(m->lease);
  }
  p.write();
  std::string why;
  auto d = start_daemon(p, out, &why);
  ASSERT_TRUE(d) << why;

  auto fa = connect(p, flood_a), sa = connect(p, sink_a), fb = connect(p, flood_b), sb = connect(p, sink_b);
  auto q = connect(p, quiet), l = connect(p, listener);
  ASSERT_TRUE(fa && sa && fb && sb && q && l);
  ASSERT_TRUE(deliver(*fa, *sa, flood_a, sink_a, "warm"));
  ASSERT_TRUE(deliver(*fb, *sb, flood_b, sink_b, "warm"));
  ASSERT_TRUE(deliver(*q, *l, quiet, listener, "warm"));
  const long rss_before = resident_kib(d->process.pid());
  ASSERT_GT(rss_before, 0);

  std::atomic<bool> quiet_done{false};
  std::atomic<uint64_t> flooded{0};
  std::atomic<bool> sink_stop{false};
  auto flood = [&](FakeVmHost& host, const Moon& from, const Moon& to) {
    const auto f = frame(from.lease.session_id, to.lease.session_id, std::string(1000, 'f'));
    std::vector<uint8_t> batch;
    for (int i = 0; i < kFramesPerWrite; ++i) {
      for (int b = 0; b < 4; ++b) batch.push_back(static_cast<uint8_t>(f.size() >> (24 - 8 * b)));
      batch.insert(batch.end(), f.begin(), f.end());
    }
    while (!quiet_done.load() && flooded.load() < kMaxFloodFrames) {
      if (!host.send_bytes(batch)) return;
      flooded += kFramesPerWrite;
    }
  };
  std::thread flood_one([&] { flood(*fa, flood_a, sink_a); });
  std::thread flood_two([&] { flood(*fb, flood_b, sink_b); });
  // sink_a reads (so its deliveries cost the daemon a write); sink_b never does.
  std::thread sink_reader([&] {
    while (!sink_stop.load()) (void)sa->read_frame(50ms);
  });
  // Let the flood get going before the quiet pair starts.
  vt::wait_until([&] { return flooded.load() >= 100'000; });

  std::set<int> got;
  // Counts a quiet frame; deliver() may have sent "warm" more than once, and
  // a late copy can come among them.
  auto take = [&](const std::vector<uint8_t>& f) {
    const size_t headers = std::min(f.size(), kEthernetHeaderSize + kIpv6HeaderSize);
    const std::string text(f.begin() + static_cast<std::ptrdiff_t>(headers), f.end());
    if (text.starts_with("quiet ")) got.insert(std::stoi(text.substr(6)));
  };
  for (int n = 0; n < kQuietFrames; ++n) {
    ASSERT_TRUE(q->send_frame(frame(quiet.lease.session_id, listener.lease.session_id, "quiet " + std::to_string(n))));
    // Whatever has arrived so far is read before the next one goes.
    while (auto f = l->read_frame(n + 1 == kQuietFrames ? 2000ms : 2ms)) {
      take(*f);
      if (static_cast<int>(got.size()) == kQuietFrames) break;
    }
  }
  // Late ones, with patience: the flood still runs meanwhile.
  vt::wait_until([&] {
    while (auto f = l->read_frame(10ms)) take(*f);
    return static_cast<int>(got.size()) == kQuietFrames;
  });
  const uint64_t flood_frames = flooded.load();
  const long rss_after = resident_kib(d->process.pid());
  quiet_done = true;
  flood_one.join();
  flood_two.join();
  sink_stop = true;
  sink_reader.join();

  EXPECT_EQ(static_cast<int>(got.size()), kQuietFrames)
      << "the quiet pair lost " << kQuietFrames - static_cast<int>(got.size()) << " frames while " << flood_frames
      << " were flooded";
  EXPECT_LE(rss_after - rss_before, kRssGrowthBoundKib);
  EXPECT_TRUE(d->process.running());
  // The flooding moons are still served once they stop.
  EXPECT_TRUE(deliver(*fa, *sa, flood_a, sink_a, "after"));
}

}  // namespace
}  // namespace verdanook::network::daemon::harness
