// The program as a whole: its command line, and what a tick does to a
// running daemon, seen from outside through its sockets and files.
#include "network/daemon/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "common/spawn.h"
#include "network/daemon/config.h"
#include "network/daemon/testing/event_harness.h"
#include "network/daemon/testing/fake_relay_client.h"
#include "network/daemon/testing/fake_vm_host.h"
#include "network/packet.h"
#include "network/wireguard/test_support.h"
#include "tests/support/peer.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon {
namespace {

using namespace std::chrono_literals;
namespace support = ::verdanook::testing;
using support::kPatience;
using testing::FakeRelayClient;
using testing::FakeVmHost;

std::string output_of(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the built program to its end in `cwd`.
Ran run_program(const std::vector<std::string>& args, const std::string& cwd) {
  common::SpawnOptions options;
  options.argv = {support::built_beside("verdanook-network")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.working_directory = cwd;
  auto child = common::spawn(options);
  EXPECT_TRUE(child.has_value());
  Ran ran;
  ran.out = output_of(child->stdout_fd.get());
  ran.err = output_of(child->stderr_fd.get());
  auto status = child->wait();
  ran.status = status && status->exited ? status->code : -1;
  return ran;
}

template <class T>
T* as(std::optional<Event>& event) {
  return event ? std::get_if<T>(&*event) : nullptr;
}

// A link removed and added again at the same path with the same lease: the
// first listener's events that were still on their way (its connection's
// end, a connection it announced late) must not touch the new listener's
// connection.
TEST(LinkEvents, EventsOfADroppedListenerLeaveTheNewListenersConnectionAlone) {
  support::TempDir dir;
  const std::string links = dir / "links";
  support::make_dirs(links, 0700);
  const ZuziLease lease{common::Uuid::new_v7(), 7, common::Uuid::new_v7()};
  const std::string path = links + "/" + lease.socket_name();
  const std::string key = path_key(path);
  testing::EventHarness harness;
  Listeners listeners;
  LinkSenders senders;

  auto first = Listener::start(harness.listener_executor(), path, lease, harness.sender());
  ASSERT_TRUE(first.has_value());
  const LinkOriginRef first_origin = first->origin();
  listeners.emplace(key, std::move(*first));
  auto early = FakeVmHost::connect(path, kPatience);
  ASSERT_TRUE(early.has_value());
  auto event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkConnected>(event), nullptr);
  apply(*as<LinkConnected>(event), listeners, senders);
  ASSERT_TRUE(senders.contains(key));

  // Removed (its sender forgotten with it), then added again.
  listeners.erase(key);
  senders.erase(key);
  auto second = Listener::start(harness.listener_executor(), path, lease, harness.sender());
  ASSERT_TRUE(second.has_value());
  ASSERT_NE(second->instance(), first_origin->instance);
  const LinkOriginRef second_origin = second->origin();
  listeners.emplace(key, std::move(*second));
  auto moon = FakeVmHost::connect(path, kPatience);
  ASSERT_TRUE(moon.has_value());
  event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkConnected>(event), nullptr);
  apply(*as<LinkConnected>(event), listeners, senders);
  ASSERT_TRUE(senders.contains(key));
  const LinkSender live = senders.at(key);

  // The dropped listener's close: same path, same lease, older instance.
  apply(LinkClosed{first_origin}, listeners, senders);
  ASSERT_TRUE(senders.contains(key));
  EXPECT_TRUE(senders.at(key).same_connection(live));
  // A connection it announced late is turned away: its handle is dropped,
  // which ends that connection, and the live one stays.
  auto [stale, stale_sender] = LinkSender::open(harness.listener_executor(), kLinkChannelCapacity);
  {
    LinkConnected late{first_origin, std::move(stale_sender)};
    apply(late, listeners, senders);
  }
  EXPECT_FALSE(stale->is_open());
  EXPECT_TRUE(senders.at(key).same_connection(live));
  // A close from the right listener while the connection held is open is
  // an earlier connection's: kept.
  apply(LinkClosed{second_origin}, listeners, senders);
  EXPECT_TRUE(senders.contains(key));

  // Frames still reach the live moon.
  const std::vector<uint8_t> f(60, 0x5a);  // the writer does not look inside
  ASSERT_EQ(senders.at(key).try_send(f), Handoff::Queued);
  auto got = moon->read_frame(kPatience);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, f);

  // Its own end removes it.
  moon->close();
  event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkClosed>(event), nullptr);
  EXPECT_EQ(as<LinkClosed>(event)->link->instance, second_origin->instance);
  apply(*as<LinkClosed>(event), listeners, senders);
  EXPECT_FALSE(senders.contains(key));
  listeners.clear();
}

// A receive that fails for good (here: the socket is closed under the
// loop) must not spin: after a few failures in a row the loop waits on a
// timer between tries, and the context's other work runs meanwhile.
TEST(UdpLoop, AReceiveThatKeepsFailingPausesTheLoopAndOtherSourcesRun) {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  socket.open(asio::ip::udp::v4());
  socket.close();
  uint64_t failures = 0;
  int handled = 0;
  asio::co_spawn(context,
                 receive_datagrams(
                     socket, [&](std::span<const uint8_t>, const asio::ip::udp::endpoint&) { ++handled; }, &failures),
                 asio::detached);
  int ticks = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(context);
        for (int i = 0; i < 100000; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);

  constexpr unsigned kPauses = 4;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000 && failures < kReceiveErrorsBeforePause + kPauses; ++i) context.run_for(10ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_GE(failures, kReceiveErrorsBeforePause + kPauses);
  // Timers never fire early: every failure past the first few cost a
  // pause, however fast the machine.
  const auto pauses = failures - kReceiveErrorsBeforePause + 1;
  EXPECT_GE(took, kReceiveErrorPause * static_cast<int>(pauses - 1));
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(handled, 0);
  context.stop();
}

// Datagrams that wait together are taken in batches: every one still
// reaches the handler, in the order sent, with its source; one longer than
// the largest datagram is dropped alone.
TEST(UdpLoop, WaitingDatagramsAreHandledInOrderAndTooLongOnesDropped) {
  asio::io_context context;
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  asio::ip::udp::socket socket(context, loopback);
  asio::ip::udp::socket peer(context, loopback);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 100; ++i) {
    const size_t size = i == 50 ? kMaxDatagram + 1 : i == 60 ? kMaxDatagram : 32 + static_cast<size_t>(i);
    const std::vector<uint8_t> d(size, static_cast<uint8_t>(i));
    ASSERT_EQ(peer.send_to(asio::buffer(d), socket.local_endpoint()), size);
    if (size <= kMaxDatagram) sent.push_back(d);
  }
  std::vector<std::vector<uint8_t>> got;
  int turns = 0;
  const uint16_t peer_port = peer.local_endpoint().port();
  asio::co_spawn(context,
                 receive_datagrams(
                     socket,
                     [&](std::span<const uint8_t> d, const asio::ip::udp::endpoint& from) {
                       got.emplace_back(d.begin(), d.end());
                       EXPECT_EQ(from.port(), peer_port);
                     },
                     nullptr, [&] { ++turns; }),
                 asio::detached);
  for (int i = 0; i < 3000 && got.size() < sent.size(); ++i) context.run_for(10ms);
  EXPECT_EQ(got, sent);
  EXPECT_GE(turns, 1);
  context.stop();
}

TEST(CommandLine, AnythingButOneArgumentOrKeygenAndAFileIsAUsageError) {
  const std::string usage = "verdanook-network: " + std::string(kUsage) + "\n";
  support::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, usage},
      {{"run", "network.json"}, usage},
      {{"keygen", "a", "b"}, usage},
      {{"a", "b", "c"}, usage},
      // One argument is always a configuration, even "keygen".
      {{"keygen"}, "verdanook-network: " + common::os_error_text(ENOENT) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " +" + std::to_string(c.args.size() - 1));
    Ran ran = run_program(c.args, dir.path());
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.out, "");
  }
  // The daemon named "keygen" took its lock beside it, and made no key.
  EXPECT_TRUE(support::exists(dir / "keygen.lock"));
  EXPECT_FALSE(support::exists(dir / "a"));
}

// ---------------------------------------------------------------------------
// A running daemon with two local moons and a relay socket.

common::Uuid id(const char* text) { return *common::Uuid::parse(text); }
const common::Uuid kPlanet = id("11111111-1111-4111-8111-111111111111");
const common::Uuid kGroup = id("99999999-9999-4999-8999-999999999999");
const common::Uuid kGeneration = id("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");

common::Uuid session(int n) {
  std::array<uint8_t, 16> b{};
  b[0] = 0x50;
  b[6] = 0x40;
  b[8] = 0x80;
  b[15] = static_cast<uint8_t>(n);
  return common::Uuid(b);
}

std::vector<uint8_t> frame(int from, int to, uint8_t fill = 0xAB) {
  auto p = wireguard::test::ipv6_packet(24, fill);
  const Address s = zuzi_address(session(from));
  const Address d = zuzi_address(session(to));
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return encode_frame(p, session(from), session(to));
}

class Daemon : public ::testing::Test {
 protected:
  Daemon() {
    support::make_dirs(dir_ / "links", 0700);
    auto key = wireguard::test::test_key(1);
    support::write_file(dir_ / "planet.key", std::string(key.begin(), key.end()), 0600);
  }
  ~Daemon() override { daemon_.stop(SIGKILL); }

  std::string config_path() const { return dir_ / "network.json"; }
  std::string ready_path() const { return dir_ / "network.ready.json"; }
  std::string relay_path() const { return dir_ / "links/relay.sock"; }

  ZuziLease lease(int moon, uint64_t epoch = 2) const { return ZuziLease{session(moon), epoch, kGeneration}; }
  std::string link_path(const ZuziLease& l) const { return dir_ / ("links/" + l.socket_name()); }

  // Writes the configuration by replacing the file, as a controller would.
  void write_config(uint64_t revision, const std::string& listen, uint64_t moon2_epoch = 2) {
    auto lease_json = [](const ZuziLease& l) {
      return "{\"sessionId\":\"" + l.session_id.canonical() + "\",\"leaseEpoch\":" + std::to_string(l.lease_epoch) +
             ",\"generation\":\"" + l.generation.canonical() + "\"}";
    };
    auto route_json = [&](int moon, uint64_t epoch) {
      return "{\"sessionId\":\"" + session(moon).canonical() + "\",\"ownerId\":\"" + kPlanet.canonical() +
             "\",\"leaseEpoch\":" + std::to_string(epoch) + ",\"generation\":\"" + kGeneration.canonical() +
             "\",\"group\":\"" + kGroup.canonical() + "\",\"active\":true}";
    };
    const ZuziLease l1 = lease(1), l2 = lease(2, moon2_epoch);
    const std::string text = "{\"revision\":" + std::to_string(revision) + ",\"planetId\":\"" + kPlanet.canonical() +
                             "\",\"keyFile\":\"" + (dir_ / "planet.key") + "\",\"listen\":\"" + listen +
                             "\",\"peers\":[]," + "\"moons\":[" + route_json(1, 2) + "," + route_json(2, moon2_epoch) +
                             "],\"links\":[" + "{\"socket\":\"" + link_path(l1) + "\",\"lease\":" + lease_json(l1) +
                             "}," + "{\"socket\":\"" + link_path(l2) + "\",\"lease\":" + lease_json(l2) +
                             "}],\"relaySocket\":\"" + relay_path() + "\"}";
    const std::string temporary = dir_ / "network.json.new";
    support::write_file(temporary, text, 0600);
    ASSERT_EQ(::rename(temporary.c_str(), config_path().c_str()), 0);
  }

  void start() {
    common::SpawnOptions options;
    options.argv = {support::built_beside("verdanook-network"), config_path()};
    auto started = support::Peer::start(options, dir_ / "daemon.out", dir_ / "daemon.err");
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    const auto silent = daemon_.wait_answering([&] { return support::exists(ready_path()); });
    ASSERT_FALSE(silent.has_value()) << *silent;
  }

  // The ready file's inode: a durable replace gives a new one.
  ino_t ready_inode() const {
    struct stat st{};
    return ::stat(ready_path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  bool ready_names(uint64_t revision) const {
    return support::exists(ready_path()) &&
           support::read_file(ready_path()).ends_with("\"revision\":" + std::to_string(revision) + "}");
  }

  // Whether the daemon turns a relay client away at once (routing stopped).
  bool relay_turned_away() {
    auto relay = FakeRelayClient::connect(relay_path(), kPatience);
    return relay && relay->wait_closed(1000ms);
  }

  FakeVmHost moon(int n, uint64_t epoch = 2) {
    auto host = FakeVmHost::connect(link_path(lease(n, epoch)), kPatience);
    EXPECT_TRUE(host.has_value());
    return std::move(*host);
  }

  // Sends frames from one moon until one reaches the other: the daemon
  // learns of connections asynchronously, and drops frames until then.
  static bool crosses(FakeVmHost& from, FakeVmHost& to, const std::vector<uint8_t>& f) {
    return support::wait_until([&] {
      (void)from.send_frame(f);
      return to.read_frame(200ms) == f;
    });
  }

  // A daemon on revision 1 whose two moons are connected and routed.
  std::pair<FakeVmHost, FakeVmHost> start_routing() {
    write_config(1, "127.0.0.1:0");
    start();
    FakeVmHost moon1 = moon(1);
    FakeVmHost moon2 = moon(2);
    if (!crosses(moon1, moon2, frame(1, 2))) {
      ADD_FAILURE() << "moon 1's frames never reached moon 2";
      moon2.close();
    }
    return {std::move(moon1), std::move(moon2)};
  }

  support::TempDir dir_;
  support::Peer daemon_;
};

TEST_F(Daemon, RoutingStopsWhileListenDiffersAndResumesWhenItIsBack) {
  auto [moon1, moon2] = start_routing();
  ASSERT_GE(moon2.fd(), 0);
  auto relay = FakeRelayClient::connect(relay_path(), kPatience);
  ASSERT_TRUE(relay.has_value());
  EXPECT_FALSE(relay->wait_closed(300ms));

  // Another listen address: routing stops, the relay connection goes with
  // the router, the moons stay connected, and the ready file stays.
  const ino_t before = ready_inode();
  write_config(2, "127.0.0.1:1");
  ASSERT_TRUE(support::wait_until([&] { return relay_turned_away(); }));
  EXPECT_TRUE(relay->wait_closed(kPatience));
  // Dropped, never held for later: checked once frames cross again.
  const auto while_stopped = frame(1, 2, 0x01);
  ASSERT_TRUE(moon1.send_frame(while_stopped).has_value());
  EXPECT_EQ(ready_inode(), before);
  EXPECT_TRUE(ready_names(1));

  // The start-up value back: fresh routing, a rewritten ready file, the
  // same moon connections carry frames again, and a relay client stays.
  write_config(3, "127.0.0.1:0");
  ASSERT_TRUE(support::wait_until([&] { return ready_names(3); }));
  ASSERT_TRUE(moon2.send_frame(frame(2, 1)).has_value());
  EXPECT_EQ(moon1.read_frame(kPatience), frame(2, 1));
  const auto resumed = frame(1, 2, 0x02);
  ASSERT_TRUE(moon1.send_frame(resumed).has_value());
  // The first frame from moon 1 that moon 2 gets after the start-up ones
  // (late copies may trail) is the one sent after routing came back.
  auto next = moon2.read_frame(kPatience);
  for (int i = 0; i < 1000 && next == frame(1, 2); ++i) next = moon2.read_frame(kPatience);
  EXPECT_EQ(next, resumed) << "a frame sent while routing was stopped came through";
  auto again = FakeRelayClient::connect(relay_path(), kPatience);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->wait_closed(500ms));
}

TEST_F(Daemon, ALeaseChangeReplacesThatLinksListenerOnly) {
  auto [moon1, moon2] = start_routing();
  ASSERT_GE(moon2.fd(), 0);

  write_config(2, "127.0.0.1:0", /*moon2_epoch=*/3);
  ASSERT_TRUE(support::wait_until([&] { return ready_names(2); }));
  // The old listener is gone with its socket file and its connection.
  EXPECT_FALSE(support::exists(link_path(lease(2))));
  EXPECT_TRUE(moon2.wait_closed(kPatience));
  EXPECT_EQ(support::mode_of(link_path(lease(2, 3))), std::optional<mode_t>(0600));
  // Moon 1's connection is untouched and reaches moon 2 under its new lease.
  FakeVmHost moon2_again = moon(2, 3);
  EXPECT_TRUE(crosses(moon1, moon2_again, frame(1, 2)));
}

TEST_F(Daemon, AReadyFileThatCannotBeWrittenEndsTheDaemonAndReleasesEverything) {
  write_config(1, "127.0.0.1:0");
  start();
  // A directory where the ready file goes: the rename over it fails.
  ASSERT_EQ(::unlink(ready_path().c_str()), 0);
  support::make_dirs(ready_path(), 0700);
  write_config(2, "127.0.0.1:0");
  const std::optional<common::ExitStatus> ended = daemon_.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 1);
  const std::string err = daemon_.err();
  EXPECT_TRUE(err.starts_with("verdanook-network: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Listeners removed their socket files; the lock is free again.
  EXPECT_FALSE(support::exists(link_path(lease(1))));
  EXPECT_FALSE(support::exists(link_path(lease(2))));
  EXPECT_FALSE(support::exists(relay_path()));
  auto lock = config::Lock::acquire(config_path());
  EXPECT_TRUE(lock.has_value());
}

}  // namespace
}  // namespace verdanook::network::daemon
