// verdanook-network under a descriptor limit, run through prlimit: the soft
// limit it raises, and many moons connecting when it cannot take them all.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "network/daemon/tests/daemon_harness.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon::harness {
namespace {

namespace vt = verdanook::testing;
using namespace std::chrono_literals;

common::Uuid group() { return planet_id(200); }

// prlimit's path (Process::start takes a path), or "" when not installed.
std::string prlimit_path() {
  auto found = vt::run_command({"sh", "-c", "command -v prlimit"});
  if (found.status != 0) return "";
  while (!found.output.empty() && found.output.back() == '\n') found.output.pop_back();
  return found.output;
}

// The soft and hard "Max open files" of a running process.
std::optional<std::pair<std::string, std::string>> open_files_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  for (int i = 0; i < 64 && std::getline(limits, line); ++i) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::pair{soft, hard};
  }
  return std::nullopt;
}

// The daemon on `planet` under `prlimit --nofile=<limit>` (prlimit execs it).
std::optional<Daemon> start_limited(const Planet& planet, const std::string& limit, const std::string& out,
                                    std::string* why) {
  return start_daemon(planet, out, why, {prlimit_path(), "--nofile=" + limit, "--"});
}

TEST(DaemonDescriptors, SoftLimitIsRaisedToTheHardLimit) {
  if (prlimit_path().empty()) GTEST_SKIP() << vt::machine_reason("prlimit (util-linux) not installed");
  vt::TempDir dir;
  Planet p(dir / "p", planet_id(1));
  p.write();
  std::string why;
  const std::string out = dir / "out";
  vt::make_dirs(out, 0700);
  // A hard limit this process may give its child.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  if (hard <= 256)
    GTEST_SKIP() << vt::machine_reason("the hard descriptor limit here is only " + std::to_string(own.rlim_max));
  const std::string hard_text = std::to_string(hard);
  auto d = start_limited(p, "256:" + hard_text, out, &why);
  ASSERT_TRUE(d) << why;
  auto limit = open_files_limit(d->process.pid());
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->first, hard_text);
  EXPECT_EQ(limit->second, hard_text);
}

// 128 links under a limit of 256 descriptors: the listeners alone take half,
// so not every moon can be connected at once. The daemon keeps enough for
// itself: routing and reloads go on, each listener that has to leave a moon
// waiting says so once, and a waiting moon is taken in once others leave.
TEST(DaemonDescriptors, MoonsTakingEveryDescriptorLeaveRoutingAndReloadsRunning) {
  if (prlimit_path().empty()) GTEST_SKIP() << vt::machine_reason("prlimit (util-linux) not installed");
  constexpr int kMoons = 128;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 256)
    GTEST_SKIP() << vt::machine_reason("the hard descriptor limit here is only " + std::to_string(own.rlim_max));
  vt::TempDir dir;
  Planet p(dir / "p", planet_id(1));
  std::vector<Moon> moons;
  for (int n = 0; n < kMoons; ++n) {
    moons.push_back(moon(static_cast<uint8_t>(n + 1), p.id(), group()));
    p.moons.push_back(moons.back().route());
    p.links.push_back(moons.back().lease);
  }
  p.write();
  std::string why;
  const std::string out = dir / "out";
  vt::make_dirs(out, 0700);
  auto d = start_limited(p, "256:256", out, &why);
  ASSERT_TRUE(d) << why;

  std::vector<std::optional<FakeVmHost>> hosts(kMoons);
  for (int n : {0, 1}) {
    auto h = FakeVmHost::connect(p.link_path(moons[n].lease), vt::kPatience);
    ASSERT_TRUE(h) << h.error().message();
    hosts[n].emplace(std::move(*h));
  }
  ASSERT_TRUE(deliver(*hosts[0], *hosts[1], moons[0], moons[1], "before"));

  // Every other moon connects; the connections wait in the backlogs of
  // listeners that cannot take them.
  for (int n = 2; n < kMoons; ++n) {
    auto h = FakeVmHost::connect(p.link_path(moons[n].lease), vt::kPatience);
    ASSERT_TRUE(h) << n << ": " << h.error().message();
    hosts[n].emplace(std::move(*h));
  }
  const bool said =
      vt::wait_until([&]() -> bool { return d->process.err().find("too few free descriptors") != std::string::npos; });
  ASSERT_TRUE(said) << "no listener said it paused; stderr: " << d->process.err();

  // A new revision still applies, and moons taken in earlier still talk.
  ++p.revision;
  p.write();
  ASSERT_TRUE(p.wait_ready(p.revision)) << d->process.err();
  EXPECT_TRUE(deliver(*hosts[0], *hosts[1], moons[0], moons[1], "during"));
  EXPECT_TRUE(d->process.running());

  // One line per paused listener, each naming its socket.
  std::set<std::string> paused;
  std::istringstream lines(d->process.err());
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("verdanook-network: ", 0), 0u) << line;
    const size_t end = line.find(": too few free descriptors");
    ASSERT_NE(end, std::string::npos) << line;
    paused.insert(line.substr(19, end - 19));
  }
  EXPECT_EQ(paused.size(), count) << "a listener repeated its line:\n" << d->process.err();

  // A moon left waiting is taken in once others hang up.
  int waiting = -1;
  for (int n = 2; n < kMoons && waiting < 0; ++n) {
    if (paused.contains(p.link_path(moons[n].lease))) waiting = n;
  }
  ASSERT_GE(waiting, 2);
  for (int n = 2, closed = 0; n < kMoons && closed < 64; ++n) {
    if (n == waiting) continue;
    hosts[n].reset();
    ++closed;
  }
  EXPECT_TRUE(deliver(*hosts[waiting], *hosts[0], moons[waiting], moons[0], "after"));
  ++p.revision;
  p.write();
  EXPECT_TRUE(p.wait_ready(p.revision)) << d->process.err();
}

}  // namespace
}  // namespace verdanook::network::daemon::harness
