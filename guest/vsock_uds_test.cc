// The Unix-socket transport's guest side. (Its host-peer path needs a peer
// outside our pid namespace; zuzi_process_test covers it.)
#include "guest/vsock.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/os_error.h"
#include "guest/limits.h"
#include "guest/test_support.h"
#include "tests/support/testing.h"

namespace verdanook::guest::vsock {
namespace {

using namespace test;

class VsockUds : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory as VZL_VSOCK_DIR, so the transport's port files
  // land inside it. TearDown unsets it again so later tests see the default.
  void SetUp() override { ::setenv("VZL_VSOCK_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VZL_VSOCK_DIR"); }
  verdanook::testing::TempDir dir_;
};

// A host port that answers the handshake with `answer` (nothing: closes).
struct FakeHost {
  UniqueFd listener;
  std::thread thread;
  std::string line_seen;
  // Plays the host side of one connection on a background thread. It records the guest's first
  // line, then, if answer is non-empty, sends answer followed by "payload\n" and drains until the
  // guest closes. The destructor joins, so the thread never outlives the members it uses.
  FakeHost(const std::string& path, std::string answer) : listener(unix_listen(path)) {
    thread = std::thread([this, answer] {
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      line_seen = read_line(conn.get());
      // With an empty answer the connection closes right after the read, which connect sees as end
      // of input before OK.
      if (answer.empty()) return;
      send_all(conn.get(), answer + "payload\n");
      // Keeps the connection open until the guest closes, while the test reads the payload.
      read_all(conn.get());
    });
  }
  ~FakeHost() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

// connect must return a stream placed just after the OK line, and the host must have seen one
// well-formed CONNECT line.
TEST_F(VsockUds, ConnectToTheHostPortAfterItsOk) {
  FakeHost host(dir_ / "h5001.sock", "OK 5001\n");
  auto stream = connect(kHostCid, kHostEgressPort);
  ASSERT_TRUE(stream.has_value()) << stream.error().code;
  // The handshake consumed only its own line: the stream starts right after.
  EXPECT_EQ(read_line(stream->get()), "payload\n");
  // Closing the stream ends the host's read_all, so its thread can finish before join.
  stream->reset();
  host.join();
  EXPECT_TRUE(host.line_seen.starts_with("CONNECT ")) << host.line_seen;
  EXPECT_TRUE(host.line_seen.ends_with("\n"));
}

TEST_F(VsockUds, RefusalsReadAsAReset) {
  // Three different refusals, all of which connect must report as ECONNRESET.
  const std::pair<const char*, std::string> cases[] = {
      {"closed without OK", ""},
      {"OK for another port", "OK 9\n"},
      {"not OK", "NO 5001\n"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    ::unlink((dir_ / "h5001.sock").c_str());
    FakeHost host(dir_ / "h5001.sock", answer);
    auto stream = connect(kHostCid, kHostEgressPort);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().code, ECONNRESET);
  }
  // Nothing listening at all.
  ::unlink((dir_ / "h5001.sock").c_str());
  // With nothing at the path, connect gets ENOENT and reports it as ECONNRESET.
  auto stream = connect(kHostCid, kHostEgressPort);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().code, ECONNRESET);
}

// The test shares the listener's pid namespace, so SO_PEERCRED shows a real pid and the peer
// counts as local.
TEST_F(VsockUds, APeerInOurOwnPidNamespaceIsLocalAndGetsNoHandshake) {
  auto listener = Listener::bind_any(5000);
  ASSERT_TRUE(listener.has_value());
  EXPECT_TRUE(exists(dir_ / "g5000.sock"));
  UniqueFd peer = unix_connect(dir_ / "g5000.sock");
  // A well-formed CONNECT line is sent anyway, to show that it goes unanswered.
  ASSERT_TRUE(send_all(peer.get(), connect_line(7)));
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->peer.cid, kLocalCid);
  // Closing the accepted stream lets read_all on the peer finish; no OK may appear in what
  // arrived.
  accepted->stream.reset();
  EXPECT_EQ(read_all(peer.get()).find("OK"), std::string::npos);
}

TEST_F(VsockUds, AStaleGuestPortFileFailsTheListener) {
  // A regular file at the guest port path makes bind fail with EADDRINUSE.
  verdanook::testing::write_file(dir_ / "g5000.sock", "");
  auto listener = Listener::bind_any(5000);
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().code, EADDRINUSE);
}

}  // namespace
}  // namespace verdanook::guest::vsock
