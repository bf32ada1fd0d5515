// Moons flooding their links while others talk quietly on the same daemon:
// the floods lose their own frames, the quiet moons none, and the daemon's
// memory stays where it was. The daemon reports its drop counts
// (kDropReportVariable), so every loss is seen where it happened and whose
// it was.
//
// Nothing is timed. A flood writes as fast as its socket takes frames until
// the quiet side is done (bounded by a frame count); a quiet moon sends
// each frame exactly once and every one must arrive.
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
// A flood stops here at the latest, whatever the quiet side does.
constexpr uint64_t kMaxFloodFrames = 200'000'000;
constexpr int kFramesPerWrite = 32;
// Resident memory may grow this much over the flood: well above allocator
// noise and what the queues of moons that do not read may hold, far below
// what keeping the flood's frames would take.
constexpr long kRssGrowthBoundKib = 8 * 1024;

common::Uuid group() { return planet_id(200); }

std::optional<FakeVmHost> connect(const Planet& p, const Moon& m) {
  auto h = FakeVmHost::connect(p.link_path(m.lease), vt::kPatience);
  if (!h) return std::nullopt;
  return std::move(*h);
}

std::string socket_name(const Moon& m) { return m.lease.socket_name(); }

// Frames from `from` to `to` carrying `text`, as one write of
// kFramesPerWrite of them.
std::vector<uint8_t> flood_batch(const Moon& from, const Moon& to, const std::string& text) {
  const auto f = frame(from.lease.session_id, to.lease.session_id, text);
  std::vector<uint8_t> batch;
  for (int i = 0; i < kFramesPerWrite; ++i) {
    for (int b = 0; b < 4; ++b) batch.push_back(static_cast<uint8_t>(f.size() >> (24 - 8 * b)));
    batch.insert(batch.end(), f.begin(), f.end());
  }
  return batch;
}

// A daemon's drop counts, each taken once everything routed before it is
// in them: moon `probe`'s host sends a frame to a moon the daemon does not
// know, and the first report with that refusal counts every drop before
// it. The warm-up before the first count may lose frames (a moon's
// connection not yet taken in); what is judged is what was lost after.
class DropLedger {
 public:
  DropLedger(const Daemon& d, FakeVmHost& host, const Moon& probe)
      : d_(d), host_(host), probe_(probe), name_(socket_name(probe)) {}

  // False when the probe's refusal does not show within the patience.
  bool settle() {
    const uint64_t before = last_drop_report(d_.process.err())[name_]["refused"];
    const Moon unknown = moon(250, probe_.owner, *probe_.group);
    if (!host_.send_frame(frame(probe_.lease.session_id, unknown.lease.session_id, "nobody"))) return false;
    DropReport report;
    if (!vt::wait_until([&] {
          report = last_drop_report(d_.process.err());
          return report[name_]["refused"] > before;
        })) {
      return false;
    }
    if (probes_++ == 0) first_ = report;
    last_ = std::move(report);
    return true;
  }

  // What was dropped between the first count and the last, by name and
  // reason; the probes' own refusals left out.
  DropReport dropped() const {
    DropReport out;
    for (const auto& [name, reasons] : last_) {
      for (const auto& [reason, count] : reasons) {
        uint64_t earlier = 0;
        if (auto n = first_.find(name); n != first_.end()) {
          if (auto r = n->second.find(reason); r != n->second.end()) earlier = r->second;
        }
        if (name == name_ && reason == "refused") earlier += static_cast<uint64_t>(probes_ - 1);
        if (count > earlier) out[name][reason] = count - earlier;
      }
    }
    return out;
  }

 private:
  const Daemon& d_;
  FakeVmHost& host_;
  Moon probe_;
  std::string name_;
  int probes_ = 0;
  DropReport first_, last_;
};

// A thread writing `batch` to `host` as fast as its socket takes it, until
// stopped (or kMaxFloodFrames frames).
class Flood {
 public:
  Flood(FakeVmHost& host, std::vector<uint8_t> batch)
      : thread_([this, &host, batch = std::move(batch)] {
          while (!stop_.load() && frames_.load() < kMaxFloodFrames) {
            if (!host.send_bytes(batch)) return;
            frames_ += kFramesPerWrite;
          }
        }) {}
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t frames() const { return frames_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

// A planet whose moons are each routed and linked on it, and its daemon
// reporting its drops.
class DaemonFlood : public ::testing::Test {
 protected:
  DaemonFlood() : p(dir / "p", planet_id(1)) { vt::make_dirs(dir / "out", 0700); }

  Moon add(uint8_t n) {
    Moon m = moon(n, p.id(), group());
    p.moons.push_back(m.route());
    p.links.push_back(m.lease);
    return m;
  }
  bool start(std::string& why) {
    p.write();
    d = start_daemon(p, dir / "out", &why, reporting_drops());
    return d.has_value();
  }

  vt::TempDir dir;
  Planet p;
  std::optional<Daemon> d;
};

// The number in a frame whose payload is `prefix` and a number, or -1.
int numbered(const std::vector<uint8_t>& f, const std::string& prefix) {
  const size_t headers = std::min(f.size(), kEthernetHeaderSize + kIpv6HeaderSize);
  const std::string text(f.begin() + static_cast<std::ptrdiff_t>(headers), f.end());
  if (!text.starts_with(prefix)) return -1;
  return std::stoi(text.substr(prefix.size()));
}

TEST_F(DaemonFlood, AFloodingMoonLosesOnlyItsOwnFrames) {
  // Two flooding moons (one sink that reads, one that never does) and the
  // quiet pair.
  const Moon flood_a = add(1), sink_a = add(2), flood_b = add(3), sink_b = add(4), quiet = add(5), listener = add(6);
  std::string why;
  ASSERT_TRUE(start(why)) << why;

  auto fa = connect(p, flood_a), sa = connect(p, sink_a), fb = connect(p, flood_b), sb = connect(p, sink_b);
  auto q = connect(p, quiet), l = connect(p, listener);
  ASSERT_TRUE(fa && sa && fb && sb && q && l);
  ASSERT_TRUE(deliver(*fa, *sa, flood_a, sink_a, "warm"));
  ASSERT_TRUE(deliver(*fb, *sb, flood_b, sink_b, "warm"));
  ASSERT_TRUE(deliver(*q, *l, quiet, listener, "warm"));
  DropLedger drops(*d, *l, listener);
  ASSERT_TRUE(drops.settle());
  const long rss_before = resident_kib(d->process.pid());
  ASSERT_GT(rss_before, 0);

  std::atomic<bool> sink_stop{false};
  Flood flood_one(*fa, flood_batch(flood_a, sink_a, std::string(1000, 'f')));
  Flood flood_two(*fb, flood_batch(flood_b, sink_b, std::string(1000, 'f')));
  // sink_a reads (so its deliveries cost the daemon a write); sink_b never does.
  std::thread sink_reader([&] {
    while (!sink_stop.load()) (void)sa->read_frame(50ms);
  });
  // Let the flood get going before the quiet pair starts.
  vt::wait_until([&] { return flood_one.frames() + flood_two.frames() >= 100'000; });

  std::set<int> got;
  // Counts a quiet frame; deliver() may have sent "warm" more than once, and
  // a late copy can come among them.
  auto take = [&](const std::vector<uint8_t>& f) {
    if (const int n = numbered(f, "quiet "); n >= 0) got.insert(n);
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
  const uint64_t flood_frames = flood_one.frames() + flood_two.frames();
  const long rss_after = resident_kib(d->process.pid());
  flood_one.stop();
  flood_two.stop();
  sink_stop = true;
  sink_reader.join();
  ASSERT_TRUE(drops.settle());
  DropReport report = drops.dropped();

  EXPECT_EQ(static_cast<int>(got.size()), kQuietFrames)
      << "the quiet pair lost " << kQuietFrames - static_cast<int>(got.size()) << " frames while " << flood_frames
      << " were flooded; stderr: " << d->process.err();
  EXPECT_FALSE(report.contains(socket_name(quiet))) << d->process.err();
  EXPECT_FALSE(report.contains(socket_name(listener)));
  // Only the floods lost frames, and only at their shares: of the event
  // channel, or of the queue of the sink that does not read.
  EXPECT_GT(report[socket_name(flood_b)]["queue-full"], 0u) << d->process.err();
  for (const Moon* m : {&flood_a, &flood_b}) {
    for (const auto& [reason, count] : report[socket_name(*m)]) {
      EXPECT_TRUE(reason == "share" || reason == "queue-full") << reason << " " << count;
    }
  }
  EXPECT_LE(rss_after - rss_before, kRssGrowthBoundKib);
  EXPECT_TRUE(d->process.running());
  // The flooding moons are still served once they stop.
  EXPECT_TRUE(deliver(*fa, *sa, flood_a, sink_a, "after"));
}

// A moon stops reading for a while (its VM host is not scheduled, say)
// while one moon floods it and another sends it a burst: the daemon's
// writer for it stalls, as it does when the machine is loaded, and its
// queue fills with the flood. The flood keeps only its share of that queue;
// every frame of the burst is kept and arrives once the moon reads again.
// Whatever the machine's speed, the queue is full when the burst comes.
TEST_F(DaemonFlood, AMoonThatStopsReadingKeepsRoomForAQuietSenderBesideAFlood) {
  constexpr int kBurst = 100;  // well within its share of the event channel beside the flood
  const Moon flooder = add(1), quiet = add(2), stalled = add(3), marker = add(4);
  std::string why;
  ASSERT_TRUE(start(why)) << why;
  auto f = connect(p, flooder), q = connect(p, quiet), s = connect(p, stalled), m = connect(p, marker);
  ASSERT_TRUE(f && q && s && m);
  ASSERT_TRUE(deliver(*f, *s, flooder, stalled, "warm"));
  ASSERT_TRUE(deliver(*q, *s, quiet, stalled, "warm"));
  ASSERT_TRUE(deliver(*q, *m, quiet, marker, "warm"));
  DropLedger drops(*d, *m, marker);
  ASSERT_TRUE(drops.settle());

  // From here on the stalled moon reads nothing until the burst is in.
  Flood flood(*f, flood_batch(flooder, stalled, std::string(kMaxPacketSize - kIpv6HeaderSize, 'f')));
  // The stalled moon's socket and its queue are full once the flood loses
  // frames there.
  ASSERT_TRUE(vt::wait_until([&] {
    return last_drop_report(d->process.err())[socket_name(flooder)]["queue-full"] > 0;
  })) << d->process.err();

  for (int n = 0; n < kBurst; ++n) {
    ASSERT_TRUE(q->send_frame(frame(quiet.lease.session_id, stalled.lease.session_id, "burst " + std::to_string(n))));
  }
  // Frames of one connection are routed in order: once the marker is
  // through, so is the burst.
  ASSERT_TRUE(deliver(*q, *m, quiet, marker, "marker"));
  flood.stop();

  std::set<int> got;
  vt::wait_until([&] {
    while (auto frame = s->read_frame(10ms)) {
      if (const int n = numbered(*frame, "burst "); n >= 0) got.insert(n);
    }
    return static_cast<int>(got.size()) == kBurst;
  });
  ASSERT_TRUE(drops.settle());
  DropReport report = drops.dropped();
  EXPECT_EQ(static_cast<int>(got.size()), kBurst) << "the quiet moon lost " << kBurst - static_cast<int>(got.size())
                                                  << " of its burst; stderr: " << d->process.err();
  EXPECT_FALSE(report.contains(socket_name(quiet))) << d->process.err();
  EXPECT_GT(report[socket_name(flooder)]["queue-full"], 0u);
  EXPECT_TRUE(d->process.running());
}

}  // namespace
}  // namespace verdanook::network::daemon::harness
