// verdanook-network run from outside: its command line, its lock, its ready
// file, its link sockets across a kill, and moon traffic through one daemon
// and between two daemons on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "network/daemon/config.h"
#include "network/daemon/tests/daemon_harness.h"
#include "network/packet.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon::harness {
namespace {

namespace vt = verdanook::testing;
using namespace std::chrono_literals;

const std::string kUsage = "verdanook-network: usage: verdanook-network <config.json> | keygen <private-key-file>\n";

common::Uuid group() { return planet_id(200); }

class ProgramTest : public ::testing::Test {
 protected:
  std::string run_dir() const { return dir_ / "runs"; }
  void SetUp() override { vt::make_dirs(run_dir(), 0700); }

  // Runs the program to its end; the pair of status and stderr.
  std::pair<int, std::string> run(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p = Process::start(argv, run_dir(), cwd);
    auto status = p.wait();
    EXPECT_TRUE(status) << "still running: " << args.size() << " arguments";
    return {status.value_or(-1), p.err()};
  }

  // A planet with one local moon `n` and its link.
  Planet planet_with_moon(const std::string& name, uint8_t planet, uint8_t n) {
    Planet p(dir_ / name, planet_id(planet));
    Moon m = moon(n, p.id(), group());
    p.moons.push_back(m.route());
    p.links.push_back(m.lease);
    return p;
  }

  vt::TempDir dir_;
};

TEST_F(ProgramTest, UsageLineForEveryOtherArgumentCount) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a", "b"}, {"keygen", "x", "y"}, {"a", "b", "c"}, {"Keygen", "x"},
  };
  for (const auto& args : cases) {
    auto [status, err] = run(args);
    EXPECT_EQ(status, 1) << args.size();
    EXPECT_EQ(err, kUsage) << args.size();
  }
}

TEST_F(ProgramTest, OneArgumentKeygenIsAConfigurationNamedKeygen) {
  const std::string cwd = dir_ / "cwd";
  vt::make_dirs(cwd, 0700);
  auto [status, err] = run({"keygen"}, cwd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "verdanook-network: " + common::os_error_text(ENOENT) + "\n");
  // The lock was taken first, beside the configuration.
  EXPECT_TRUE(vt::exists(cwd + "/keygen.lock"));
}

TEST_F(ProgramTest, KeygenPrintsTheKeyWgComputesAndKeepsTheFile) {
  const std::string key = dir_ / "planet.key";
  Process first = Process::start({program(), "keygen", key}, run_dir());
  ASSERT_EQ(first.wait(), 0) << first.err();
  const std::string line = first.out();
  ASSERT_EQ(line.size(), 45u);
  EXPECT_EQ(first.err(), "");
  EXPECT_EQ(vt::mode_of(key).value_or(0) & 0077, 0u);
  const std::string bytes = vt::read_file(key);
  ASSERT_EQ(bytes.size(), 32u);

  Process again = Process::start({program(), "keygen", key}, run_dir());
  ASSERT_EQ(again.wait(), 0);
  EXPECT_EQ(again.out(), line);
  EXPECT_EQ(vt::read_file(key), bytes);

  // The same key through WireGuard's own tool.
  auto wg = vt::run_command({"sh", "-c", "command -v wg"});
  if (wg.status != 0) GTEST_SKIP() << vt::machine_reason("wg is not installed (scripts/setup installs it)");
  auto reference = vt::run_command({"sh", "-c", "head -c 32 '" + key + "' | base64 | wg pubkey"});
  ASSERT_EQ(reference.status, 0) << reference.output;
  EXPECT_EQ(reference.output, line);

  // A key of the wrong size is refused and left as it was.
  const std::string bad = dir_ / "bad.key";
  vt::write_file(bad, std::string(33, 'x'), 0600);
  Process refused = Process::start({program(), "keygen", bad}, run_dir());
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.out(), "");
  EXPECT_EQ(refused.err(), "verdanook-network: invalid constellation configuration\n");
  EXPECT_EQ(vt::read_file(bad), std::string(33, 'x'));
}

TEST_F(ProgramTest, StartUpFailuresAreOneLineAndStatusOne) {
  Planet p = planet_with_moon("a", 1, 1);
  // Missing configuration.
  auto [missing, missing_err] = run({p.config_path()});
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(missing_err, "verdanook-network: " + common::os_error_text(ENOENT) + "\n");
  // Group-readable configuration.
  p.write();
  ::chmod(p.config_path().c_str(), 0640);
  auto [loose, loose_err] = run({p.config_path()});
  EXPECT_EQ(loose, 1);
  EXPECT_EQ(loose_err, "verdanook-network: invalid constellation configuration\n");
  // A nil planet is the routing table's refusal.
  p.write();
  std::string text = vt::read_file(p.config_path());
  const std::string id = p.id().canonical();
  text.replace(text.find(id), id.size(), "00000000-0000-0000-0000-000000000000");
  vt::write_file(p.config_path(), text, 0600);
  auto [nil, nil_err] = run({p.config_path()});
  EXPECT_EQ(nil, 1);
  EXPECT_EQ(nil_err, "verdanook-network: invalid constellation routing configuration\n");
}

TEST_F(ProgramTest, SecondDaemonOnOneConfigurationGetsTheLockMessage) {
  Planet p = planet_with_moon("a", 1, 1);
  p.write();
  std::string why;
  auto first = start_daemon(p, run_dir(), &why);
  ASSERT_TRUE(first) << why;
  // Even a broken file is not read: the lock comes first.
  vt::write_file(p.config_path(), "not json", 0600);
  auto [status, err] = run({p.config_path()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "verdanook-network: lock acquisition failed because the operation would block\n");
  EXPECT_TRUE(first->process.running());
}

TEST_F(ProgramTest, ReadyFileShowsEachAppliedRevision) {
  Planet p = planet_with_moon("a", 1, 1);
  p.revision = 41;
  p.write();
  std::string why;
  auto d = start_daemon(p, run_dir(), &why);
  ASSERT_TRUE(d) << why;
  EXPECT_EQ(vt::mode_of(p.ready_path()), 0600u);
  const std::string text = vt::read_file(p.ready_path());
  EXPECT_EQ(text.find("{\"executable\":"), 0u) << text;
  EXPECT_LT(text.find("\"listen\":"), text.find("\"pid\":"));
  EXPECT_LT(text.find("\"pid\":"), text.find("\"publicKey\":"));
  EXPECT_LT(text.find("\"publicKey\":"), text.find("\"revision\":41}"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(d->ready.public_key, p.public_key());
  char* real = ::realpath(program().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(d->ready.executable, real);
  std::free(real);
  // Port 0 shows the port the system chose.
  EXPECT_EQ(d->ready.listen.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(d->ready.listen, "127.0.0.1:0");

  // A new revision shows once applied: the daemon reads every 250 ms, so a
  // generous deadline only guards against a daemon that never applies it.
  const auto written = std::chrono::steady_clock::now();
  p.revision = 42;
  p.write();
  auto next = p.wait_ready(42);
  ASSERT_TRUE(next);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written);
  RecordProperty("revision_shown_after_ms", static_cast<int>(took.count()));
  EXPECT_EQ(next->listen, d->ready.listen);
  EXPECT_EQ(next->pid, d->process.pid());

  // An invalid file stops routing but is not applied; the ready file keeps
  // the last applied revision until a good file comes.
  vt::write_file(p.config_path(), "{", 0600);
  // Ticks run one after another: the second read after the write saw the
  // bad bytes, and a third read means that tick was handled, ready file and all.
  vt::FileReads reads(p.config_path());
  ASSERT_TRUE(reads.wait_for(3));
  EXPECT_EQ(read_ready(p.ready_path())->revision, 42u);
  EXPECT_TRUE(d->process.running());
  p.revision = 43;
  p.write();
  EXPECT_TRUE(p.wait_ready(43));
  EXPECT_TRUE(d->process.running());
}

// The bytes thread `tid` of process `pid` has read so far (rchar), or
// nullopt when the system does not show them.
std::optional<uint64_t> bytes_read(pid_t pid, pid_t tid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/io";
  if (!vt::exists(path)) return std::nullopt;
  std::istringstream io(vt::read_file(path));
  std::string key;
  uint64_t value = 0;
  for (int i = 0; i < 16 && io >> key >> value; ++i) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// Every tick reads the configuration and examines what it names on disk;
// none of that may hold up routing, so the routing task (the main thread)
// reads none of it, however large the file.
TEST_F(ProgramTest, TicksReadTheConfigurationOffTheRoutingThread) {
  Planet p = planet_with_moon("a", 1, 1);
  for (uint8_t n = 2; n < 255; ++n) p.moons.push_back(moon(n, p.id(), group()).route());
  p.write();
  const size_t size = vt::read_file(p.config_path()).size();
  std::string why;
  auto d = start_daemon(p, run_dir(), &why);
  ASSERT_TRUE(d) << why;
  const pid_t pid = d->process.pid();
  const auto before = bytes_read(pid, pid);
  if (!before) GTEST_SKIP() << "/proc does not show a thread's reads here";
  vt::FileReads reads(p.config_path());
  ASSERT_TRUE(reads.wait_for(8));
  const auto after = bytes_read(pid, pid);
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, size) << "the routing thread read " << *after - *before << " bytes over 8 ticks of a "
                                    << size << "-byte configuration";
  EXPECT_TRUE(d->process.running());
}

TEST_F(ProgramTest, KilledDaemonLeavesSocketsThatTheNextOneReplaces) {
  Planet p = planet_with_moon("a", 1, 1);
  p.write();
  std::string why;
  auto d = start_daemon(p, run_dir(), &why);
  ASSERT_TRUE(d) << why;
  const std::string link = p.link_path(p.links[0]);
  ASSERT_TRUE(FakeVmHost::connect(link, vt::kPatience));
  d->process.signal(SIGKILL);
  ASSERT_EQ(d->process.wait(), 128 + SIGKILL);
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_FALSE(FakeVmHost::connect(link, 200ms));  // nobody listens any more

  auto again = start_daemon(p, run_dir(), &why);
  ASSERT_TRUE(again) << why;
  EXPECT_NE(again->ready.pid, d->ready.pid);
  EXPECT_TRUE(FakeVmHost::connect(link, vt::kPatience));
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ProgramTest, RegularFileAtALinkPathIsLeftAndRefused) {
  Planet p = planet_with_moon("a", 1, 1);
  p.write();
  const std::string link = p.link_path(p.links[0]);
  vt::write_file(link, "mine", 0600);
  auto [status, err] = run({p.config_path()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "verdanook-network: network endpoint is occupied\n");
  EXPECT_EQ(vt::read_file(link), "mine");
}

TEST_F(ProgramTest, TwoMoonsOfOnePlanetExchangeFrames) {
  Planet p(dir_ / "a", planet_id(1));
  Moon one = moon(1, p.id(), group());
  Moon two = moon(2, p.id(), group());
  Moon loner = moon(3, p.id(), planet_id(201));  // another group
  Moon neighbour = moon(4, p.id(), planet_id(201));
  for (const Moon& m : {one, two, loner, neighbour}) {
    p.moons.push_back(m.route());
    p.links.push_back(m.lease);
  }
  p.write();
  std::string why;
  auto d = start_daemon(p, run_dir(), &why);
  ASSERT_TRUE(d) << why;
  auto a = FakeVmHost::connect(p.link_path(one.lease), vt::kPatience);
  auto b = FakeVmHost::connect(p.link_path(two.lease), vt::kPatience);
  auto c = FakeVmHost::connect(p.link_path(loner.lease), vt::kPatience);
  auto n = FakeVmHost::connect(p.link_path(neighbour.lease), vt::kPatience);
  ASSERT_TRUE(a && b && c && n);

  auto there = deliver(*a, *b, one, two, "hello two");
  ASSERT_TRUE(there);
  EXPECT_EQ(*there, frame(one.lease.session_id, two.lease.session_id, "hello two"));
  auto back = deliver(*b, *a, two, one, "hello one");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frame(two.lease.session_id, one.lease.session_id, "hello one"));
  auto greeting = deliver(*n, *c, neighbour, loner, "hello loner");
  ASSERT_TRUE(greeting);

  // Another group is refused; a spoofed source address is dropped.
  EXPECT_TRUE(a->send_frame(frame(one.lease.session_id, loner.lease.session_id, "denied")));
  auto spoofed = frame(one.lease.session_id, two.lease.session_id, "spoofed");
  const Address other = zuzi_address(loner.lease.session_id);
  std::copy(other.begin(), other.end(), spoofed.begin() + kEthernetHeaderSize + kIpv6SourceOffset);
  EXPECT_TRUE(a->send_frame(spoofed));
  EXPECT_TRUE(a->send_frame(frame(one.lease.session_id, two.lease.session_id, "after")));
  auto after = next_other_than(*b, *there);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, frame(one.lease.session_id, two.lease.session_id, "after"));
  // "denied" was handled before "after": had it been let through, it would
  // come to the loner before anything its neighbour sends now.
  const auto later = frame(neighbour.lease.session_id, loner.lease.session_id, "later");
  EXPECT_TRUE(n->send_frame(later));
  EXPECT_EQ(next_other_than(*c, *greeting), later);

  // A length out of range ends only that connection.
  EXPECT_TRUE(a->send_bytes(std::vector<uint8_t>{0, 0, 0x05, 0x0f}));  // 1295
  EXPECT_TRUE(a->wait_closed(vt::kPatience));
  auto fresh = FakeVmHost::connect(p.link_path(one.lease), vt::kPatience);
  ASSERT_TRUE(fresh);
  auto again = deliver(*fresh, *b, one, two, "reconnected");
  ASSERT_TRUE(again);
  auto reply = deliver(*b, *fresh, two, one, "welcome back");
  EXPECT_TRUE(reply);
  EXPECT_TRUE(d->process.running());
}

TEST_F(ProgramTest, TwoDaemonsRouteBetweenPlanets) {
  Planet a(dir_ / "a", planet_id(1));
  Planet b(dir_ / "b", planet_id(2));
  Moon one = moon(1, a.id(), group());
  Moon two = moon(2, b.id(), group());
  for (Planet* p : {&a, &b}) p->moons = {one.route(), two.route()};
  a.links = {one.lease};
  b.links = {two.lease};
  a.write();
  b.write();
  std::string why;
  auto daemons = start_peered_daemons(a, b, run_dir(), &why);
  ASSERT_TRUE(daemons) << why;
  Daemon* da = &daemons->a;
  Daemon* db = &daemons->b;

  auto la = FakeVmHost::connect(a.link_path(one.lease), vt::kPatience);
  auto lb = FakeVmHost::connect(b.link_path(two.lease), vt::kPatience);
  ASSERT_TRUE(la && lb);
  auto there = deliver(*la, *lb, one, two, "across planets");
  ASSERT_TRUE(there) << "a: " << da->process.err() << " b: " << db->process.err();
  EXPECT_EQ(*there, frame(one.lease.session_id, two.lease.session_id, "across planets"));
  auto back = deliver(*lb, *la, two, one, "and back");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frame(two.lease.session_id, one.lease.session_id, "and back"));
  // A frame of the largest size crosses too.
  auto large = deliver(*la, *lb, one, two, std::string(kMaxPacketSize - kIpv6HeaderSize, 'x'));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), kMaxFrameSize);

  // Changing listen stops routing; the start-up value resumes it, with the
  // ready file rewritten.
  const std::string bound = da->ready.listen;
  a.listen = "127.0.0.1:1";
  ++a.revision;
  a.write();
  // Once the daemon has read it, frames stop crossing; the ready file keeps
  // the previous revision.
  EXPECT_TRUE(vt::wait_until([&] {
    return la->send_frame(frame(one.lease.session_id, two.lease.session_id, "stopping")) && !lb->read_frame(500ms);
  })) << "frames still cross with another listen address";
  EXPECT_EQ(read_ready(a.ready_path())->revision, a.revision - 1);
  a.listen = "127.0.0.1:0";
  ++a.revision;
  a.write();
  ASSERT_TRUE(a.wait_ready(a.revision));
  EXPECT_EQ(read_ready(a.ready_path())->listen, bound);
  EXPECT_TRUE(deliver(*la, *lb, one, two, "resumed"));
  EXPECT_TRUE(da->process.running());
  EXPECT_TRUE(db->process.running());
}

}  // namespace
}  // namespace verdanook::network::daemon::harness
