/*
 * Tests SocketProxy against a fake moon whose main queue runs on its own thread. Every call into
 * the proxy goes through q.sync, while the test thread connects clients over the unix socket and
 * picks up the guest end of each bridged connection from guest_ends. Proxied serves the control
 * port, optionally starts the machine, and builds the proxy in a private directory; its destructor
 * stops and drains the proxy. One disabled test runs only as a child traced by another test, which
 * checks the order of the mode and bind system calls.
 */
#include "vm-host/socket_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/socket_io.h"
#include "common/unix_address.h"
#include "tests/support/sockets.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"
#include "vm-host/constants.h"
#include "vm-host/test_moon_fixture.h"

namespace verdanook::vm_host {
namespace {

using common::UniqueFd;
using verdanook::testing::kPatience;
using verdanook::testing::read_exactly;
using verdanook::testing::TempDir;
using verdanook::testing::unix_connect;
using verdanook::testing::wait_until;
using namespace std::chrono_literals;

// A private directory for the control socket, as the VM host's starter makes it.
struct ControlDir {
  // dir is declared first so it exists before parent and path are built from it; reordering these
  // members would read an unconstructed TempDir.
  TempDir dir;
  std::string parent = dir / "run";
  std::string path = parent + "/control.sock";
  ControlDir() { verdanook::testing::make_dirs(parent, 0700); }
};

struct Proxied : testing::FakeMoon, ControlDir {
  std::shared_ptr<SocketProxy> proxy;

  // With started false the machine stays stopped: create still succeeds, but clients are closed,
  // and create_error can be tried on other paths.
  explicit Proxied(bool started = true) {
    serve(kControlPort);
    if (started) {
      EXPECT_TRUE(start());
    }
    // create runs on the main queue because it starts accepting there.
    auto made = q.sync([&] { return SocketProxy::create(machine, path); });
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    if (made) proxy = *made;
  }
  // Runs before the FakeMoon base is destroyed, so the queue and machine still exist while bridges
  // report their end.
  ~Proxied() { testing::stop_and_drain(q, proxy); }

  size_t live() {
    return q.sync([&] { return proxy->connection_count(); });
  }
  size_t pending() {
    return q.sync([&] { return proxy->pending_count(); });
  }
  // Gives "created" on success, otherwise the error's text, so the tests can compare messages
  // directly.
  std::string create_error(const std::string& at) {
    auto made = q.sync([&] { return SocketProxy::create(machine, at); });
    return made ? "created" : made.error().message();
  }
};

// A client the proxy closed without a byte sees end of input and nothing else.
bool closed_without_data(int client) { return verdanook::testing::ends_without_data(client); }

TEST(SocketProxy, RefusesPathsAndParentsItCannotTrust) {
  Proxied p(false);
  const std::string path_message = "Control socket path must be absolute and shorter than 104 bytes";
  const std::string parent_message = "Control socket parent must be private and owned by this user";
  EXPECT_EQ(p.create_error("control.sock"), path_message);
  EXPECT_EQ(p.create_error(""), path_message);
  // Eight bytes with a NUL inside; a path the system would cut short is refused.
  EXPECT_EQ(p.create_error(std::string("/tmp/a\0b", 8)), path_message);
  // parent + "/" + (103 - parent.size()) characters is exactly 104 bytes, one too many for
  // "shorter than 104".
  EXPECT_EQ(p.create_error(p.parent + "/" + std::string(103 - p.parent.size(), 'c')), path_message);

  const std::string open = p.dir / "open";
  verdanook::testing::make_dirs(open, 0755);
  ::chmod(open.c_str(), 0755);
  EXPECT_EQ(p.create_error(open + "/control.sock"), parent_message);
  ::chmod(open.c_str(), 0710);
  EXPECT_EQ(p.create_error(open + "/control.sock"), parent_message);
  // Giving a directory to another user needs root, so this case runs only as root.
  if (verdanook::testing::is_root()) {
    const std::string foreign = p.dir / "foreign";
    verdanook::testing::make_dirs(foreign, 0700);
    ASSERT_EQ(::chown(foreign.c_str(), verdanook::testing::nobody_uid(), verdanook::testing::nogroup_gid()), 0);
    EXPECT_EQ(p.create_error(foreign + "/control.sock"), parent_message);
  }
  // A parent that cannot be looked at: the system's own error.
  EXPECT_EQ(p.create_error(p.dir / "missing/control.sock"), common::os_error_text(ENOENT));
}

TEST(SocketProxy, AnOldFileAtThePathMakesTheBindFailAndStays) {
  Proxied p(false);
  // A regular file at the path: create removes nothing, so bind fails with EADDRINUSE and the file
  // keeps its contents.
  verdanook::testing::write_file(p.parent + "/old.sock", "old");
  EXPECT_EQ(p.create_error(p.parent + "/old.sock"),
            "Cannot bind the moon control socket: " + common::os_error_text(EADDRINUSE));
  EXPECT_EQ(verdanook::testing::read_file(p.parent + "/old.sock"), "old");
}

TEST(SocketProxy, TheSocketIsPrivateAndStopRemovesOnlyItsOwnFile) {
  {
    Proxied p;
    // The socket is 0600 from creation, and stop removes it.
    EXPECT_EQ(verdanook::testing::mode_of(p.path), 0600);
    p.q.sync([&] {
      p.proxy->stop();
      return 0;
    });
    EXPECT_FALSE(verdanook::testing::exists(p.path));
  }
  {
    // Another program put its own file at the path meanwhile.
    Proxied p;
    // The file at the path is replaced, so its inode differs from the one recorded at create; stop
    // leaves it. The second stop does nothing.
    ASSERT_EQ(::unlink(p.path.c_str()), 0);
    verdanook::testing::write_file(p.path, "theirs");
    p.q.sync([&] {
      p.proxy->stop();
      p.proxy->stop();
      return 0;
    });
    EXPECT_EQ(verdanook::testing::read_file(p.path), "theirs");
  }
}

// The socket must never exist with looser permissions, even for a moment,
// and its mode is never set through its path: the socket's own mode, set
// before the bind, is the file's.
TEST(SocketProxy, DISABLED_ProbeCreate) {
  // Run only by the traced test below; the machine need not be started for create and stop.
  Proxied p(false);
  p.q.sync([&] {
    verdanook::testing::probe_marker();
    auto made = SocketProxy::create(p.machine, p.parent + "/probe.sock");
    if (made) (*made)->stop();
    return 0;
  });
}

TEST(SocketProxy, TakesItsModeFromTheSocketWithoutRemovingAnythingFirst) {
  if (!verdanook::testing::strace_usable())
    GTEST_SKIP() << verdanook::testing::machine_reason("strace is missing or may not trace here");
  TempDir log;
  const auto trace = verdanook::testing::trace_probe("SocketProxy.DISABLED_ProbeCreate", {},
                                                     "umask,bind,unlink,chmod,fchmod,fchmodat", log / "trace");
  ASSERT_EQ(trace.status, 0) << trace.output;
  std::vector<std::string> calls;
  for (const auto& line : trace.calls) {
    // Keeps calls naming probe.sock, plus umask and fchmod, which name a descriptor rather than
    // the path; the first five characters identify each call.
    if (line.find("probe.sock") != std::string::npos || line.starts_with("umask") || line.starts_with("fchmod("))
      calls.push_back(line.substr(0, 5));
  }
  // fchmod of the socket, bind; the only unlink is stop's.
  EXPECT_EQ(calls, (std::vector<std::string>{"fchmo", "bind(", "unlin"})) << ::testing::PrintToString(trace.calls);
  ASSERT_FALSE(trace.calls.empty());
  // The very first traced call must set 0600, so nothing changes a mode before it.
  EXPECT_NE(trace.calls.front().find(", 0600)"), std::string::npos) << trace.calls.front();
}

// "status\n" is 7 bytes and the reply 17. Each side's shutdown reaches the other as end of input
// after its data, and then the bridge removes itself.
TEST(SocketProxy, BridgesAClientToTheMoonsControlPortWithHalfClose) {
  Proxied p;
  UniqueFd client = unix_connect(p.path);
  ASSERT_TRUE(client);
  UniqueFd guest = p.guest_ends->pop();
  ASSERT_TRUE(guest);
  ASSERT_TRUE(common::send_all(client.get(), "status\n"));
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(read_exactly(guest.get(), 7), "status\n");
  EXPECT_TRUE(closed_without_data(guest.get()));
  ASSERT_TRUE(common::send_all(guest.get(), "{\"running\":true}\n"));
  guest.reset();
  EXPECT_EQ(read_exactly(client.get(), 17), "{\"running\":true}\n");
  EXPECT_TRUE(closed_without_data(client.get()));
  EXPECT_TRUE(wait_until([&] { return p.live() == 0; }));
}

// Out of descriptors, a client the proxy cannot accept would stay in the
// backlog and wake the main queue again and again; it is closed without a
// byte instead, and once descriptors are back the next client is bridged.
TEST(SocketProxy, AClientThatComesWithoutADescriptorLeftIsClosedAndTheNextIsServed) {
  Proxied p;
  // The socket and address are made before the descriptor table is filled, since none could be
  // made afterwards.
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  auto address = common::unix_address(p.path);
  ASSERT_TRUE(address);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // At most 1024 keeps the loop that fills the table short.
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> taken;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    taken.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  // A unix connect succeeds into the backlog without an accept, so it works even while the proxy
  // has no descriptor left.
  ASSERT_EQ(::connect(client.get(), address->get(), address->size()), 0) << common::os_error_text(errno);
  // Observed while descriptors are still exhausted; limits are restored before the expectation so
  // that later steps have descriptors again.
  const bool closed = closed_without_data(client.get());
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(closed);

  UniqueFd next = unix_connect(p.path);
  ASSERT_TRUE(next);
  UniqueFd guest = p.guest_ends->pop();
  ASSERT_TRUE(guest);
  ASSERT_TRUE(common::send_all(next.get(), "status\n"));
  EXPECT_EQ(read_exactly(guest.get(), 7), "status\n");
}

TEST(SocketProxy, ClosesClientsWhileTheMoonIsNotRunning) {
  Proxied p(false);
  UniqueFd early = unix_connect(p.path);
  ASSERT_TRUE(early);
  EXPECT_TRUE(closed_without_data(early.get()));

  ASSERT_TRUE(p.start());
  p.fake->stopGuest();
  ASSERT_TRUE(
      wait_until([&] { return p.q.sync([&] { return p.machine->state(); }) != vzl::VirtualMachineState::running; }));
  UniqueFd late = unix_connect(p.path);
  ASSERT_TRUE(late);
  EXPECT_TRUE(closed_without_data(late.get()));
  // A client refused while the moon is not running never starts a connect.
  EXPECT_EQ(p.pending(), 0u);
}

TEST(SocketProxy, CountsPendingConnectsTowardSixteenAndTakesNewClientsWhenOneEnds) {
  Proxied p;
  // Held connects stay pending, so the sixteen clients fill every place without a bridge.
  p.fake->holdConnects(true);
  std::vector<UniqueFd> clients;
  for (size_t i = 0; i < kMaxControlConnections; ++i) {
    clients.push_back(unix_connect(p.path));
    ASSERT_TRUE(clients.back());
  }
  ASSERT_TRUE(wait_until([&] { return p.fake->heldConnects() == kMaxControlConnections; }));
  EXPECT_EQ(p.pending(), kMaxControlConnections);

  UniqueFd extra = unix_connect(p.path);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closed_without_data(extra.get()));

  // One connect completes: a bridge, still sixteen in all.
  p.fake->completeHeldConnect();
  UniqueFd guest = p.guest_ends->pop();
  ASSERT_TRUE(guest);
  ASSERT_TRUE(wait_until([&] { return p.live() == 1 && p.pending() == kMaxControlConnections - 1; }));
  UniqueFd refused = unix_connect(p.path);
  EXPECT_TRUE(closed_without_data(refused.get()));

  // A failed connect closes its client and frees its place.
  p.fake->failHeldConnect(vzl::Error("connection refused"));
  ASSERT_TRUE(wait_until([&] { return p.pending() == kMaxControlConnections - 2; }));
  size_t closed = 0;
  for (auto& c : clients) closed += verdanook::testing::readable(c.get(), 0ms) ? 1 : 0;
  EXPECT_EQ(closed, 1u);

  // The bridge ends (both sides leave): its place and the failed one's
  // take new clients.
  guest.reset();
  // The test takes the first client as the bridged one; with both ends gone, live drops to 0 and
  // two places are free.
  clients.front().reset();
  ASSERT_TRUE(wait_until([&] { return p.live() == 0; }));
  UniqueFd again = unix_connect(p.path);
  UniqueFd again2 = unix_connect(p.path);
  // The two new clients bring the held connects back to sixteen and are not closed.
  ASSERT_TRUE(wait_until([&] { return p.fake->heldConnects() == kMaxControlConnections; }));
  EXPECT_FALSE(verdanook::testing::readable(again.get(), 0ms));
  EXPECT_FALSE(verdanook::testing::readable(again2.get(), 0ms));
  // Fails the remaining held connects so the fixture's drain does not wait on them.
  for (size_t held = p.fake->heldConnects(); held > 0; --held) p.fake->failHeldConnect(vzl::Error("done"));
}

TEST(SocketProxy, StopShutsDownLiveBridgesAndLateConnectsAreDropped) {
  Proxied p;
  UniqueFd bridged = unix_connect(p.path);
  UniqueFd guest = p.guest_ends->pop();
  ASSERT_TRUE(guest);
  ASSERT_TRUE(wait_until([&] { return p.live() == 1; }));
  p.fake->holdConnects(true);
  UniqueFd waiting = unix_connect(p.path);
  ASSERT_TRUE(wait_until([&] { return p.fake->heldConnects() == 1; }));

  // stop shuts down both ends of the live bridge without waiting, while one connect is still held.
  p.q.sync([&] {
    p.proxy->stop();
    return 0;
  });
  EXPECT_TRUE(closed_without_data(bridged.get()));
  EXPECT_TRUE(closed_without_data(guest.get()));
  EXPECT_TRUE(wait_until([&] { return p.live() == 0; }));
  // The connect that completes after stop closes its client and its moon end.
  p.fake->completeHeldConnect();
  EXPECT_TRUE(closed_without_data(waiting.get()));
  UniqueFd late_guest = p.guest_ends->pop();
  ASSERT_TRUE(late_guest);
  EXPECT_TRUE(closed_without_data(late_guest.get()));
}

}  // namespace
}  // namespace verdanook::vm_host
