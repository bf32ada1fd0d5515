/*
 * Tests SocketBridge between two socketpairs: the test holds the far end of each, the bridge
 * copies between the near ends, and a QueueThread runs the main queue. The cases cover a
 * half-close in either direction, a gibibyte each way at once, and a reset on one side. Each ends
 * by waiting for the flag that the completion sets.
 */
#include "vm-host/socket_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/sockets.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/test_queue.h"

namespace verdanook::vm_host {
namespace {

using common::UniqueFd;
using verdanook::testing::ends_without_data;
using verdanook::testing::read_exactly;
using verdanook::testing::wait_until;

// A connected pair of Unix stream sockets, both close-on-exec.
std::pair<UniqueFd, UniqueFd> stream_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A bridge between a host client and a moon connection, with the test
// holding the far end of each.
struct Bridged {
  vzl::testing::QueueThread q;
  UniqueFd client;  // the host program's end
  UniqueFd moon;    // the guest's end
  // Set on the queue thread by the completion and read by the test thread, hence atomic.
  std::atomic<bool> ended{false};

  Bridged() {
    auto [host, bridge_client] = stream_pair();
    auto [bridge_moon, guest] = stream_pair();
    client = std::move(host);
    moon = std::move(guest);
    auto connection = std::make_shared<vzl::VirtioSocketConnection>(std::move(bridge_moon), 1024, 5000);
    auto bridge = std::make_shared<SocketBridge>(std::move(bridge_client), std::move(connection));
    // start() runs inside q.sync so it is on the main queue as it requires; the local bridge
    // pointer may then go, since the notify block holds a shared copy.
    q.sync([&] {
      bridge->start(q.queue(), [this] { ended = true; });
      return 0;
    });
  }
};

TEST(SocketBridge, AHalfCloseStillLetsTheWholeAnswerThroughEitherWay) {
  // Once with the client asking and once with the moon asking, so both copy directions see the
  // half-close.
  for (bool client_asks : {true, false}) {
    Bridged b;
    const int asker = client_asks ? b.client.get() : b.moon.get();
    const int answerer = client_asks ? b.moon.get() : b.client.get();
    ASSERT_TRUE(common::send_all(asker, "request"));
    ::shutdown(asker, SHUT_WR);
    EXPECT_EQ(read_exactly(answerer, 7), "request");
    EXPECT_TRUE(ends_without_data(answerer));  // end of input after the request
    // 300000 bytes are more than one 64 KiB buffer, so the answer takes several read and send
    // rounds after the other direction has already ended.
    const std::string answer(300000, 'a');
    ASSERT_TRUE(common::send_all(answerer, answer));
    ::shutdown(answerer, SHUT_WR);
    EXPECT_EQ(read_exactly(asker, answer.size()), answer);
    EXPECT_TRUE(ends_without_data(asker));
    // Both sides have half-closed, so both loops return and the completion runs.
    EXPECT_TRUE(wait_until([&] { return b.ended.load(); }));
  }
}

TEST(SocketBridge, CarriesAGibibyteEachWayAtOnceUnchanged) {
  Bridged b;
  constexpr size_t kSize = size_t{1} << 30;
  std::string sent_up, sent_down, got_up, got_down;
  size_t count_up = 0, count_down = 0;
  // Each sender and each reader has its own thread, so a full buffer on one side never stalls the
  // other; one thread sending then reading would block.
  std::thread up([&] { sent_up = verdanook::testing::send_stream(b.client.get(), kSize, 1); });
  std::thread down([&] { sent_down = verdanook::testing::send_stream(b.moon.get(), kSize, 2); });
  std::thread read_up([&] { got_up = verdanook::testing::receive_stream(b.moon.get(), &count_up); });
  got_down = verdanook::testing::receive_stream(b.client.get(), &count_down);
  up.join();
  down.join();
  read_up.join();
  EXPECT_EQ(count_up, kSize);
  EXPECT_EQ(count_down, kSize);
  EXPECT_EQ(got_up, sent_up);
  EXPECT_EQ(got_down, sent_down);
  EXPECT_TRUE(wait_until([&] { return b.ended.load(); }));
}

TEST(SocketBridge, AResetOnOneSideEndsBothDirectionsAndClosesBothEnds) {
  Bridged b;
  ASSERT_TRUE(common::send_all(b.client.get(), "unread"));
  // Waits until the bridge has copied the bytes to the moon end, so they sit unread there when it
  // is closed.
  ASSERT_TRUE(wait_until([&] { return verdanook::testing::readable(b.moon.get(), std::chrono::milliseconds(0)); }));
  // Closing a Unix stream with unread input resets the peer.
  b.moon.reset();
  EXPECT_TRUE(ends_without_data(b.client.get()));
  EXPECT_TRUE(wait_until([&] { return b.ended.load(); }));
  // The bridge closed its client end, so sending on the test's end fails; MSG_NOSIGNAL turns that
  // into an error instead of SIGPIPE.
  EXPECT_LT(::send(b.client.get(), "x", 1, MSG_NOSIGNAL), 0);
}

}  // namespace
}  // namespace verdanook::vm_host
