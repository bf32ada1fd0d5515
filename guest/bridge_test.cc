#include "guest/bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "guest/test_support.h"

namespace verdanook::guest {
namespace {

using common::UniqueFd;
using namespace test;

// outside_a <-> [a | bridge | b] <-> outside_b, all Unix stream pairs.
struct Bridged {
  UniqueFd outside_a, outside_b;
  std::thread runner;
  std::expected<void, common::IoError> result;

  Bridged() {
    int pa[2], pb[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pa), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pb), 0);
    outside_a.reset(pa[0]);
    outside_b.reset(pb[0]);
    runner = std::thread([this, a = pa[1], b = pb[1]] { result = bridge::forward(UniqueFd(a), UniqueFd(b)); });
  }
  ~Bridged() {
    if (runner.joinable()) runner.join();
  }
  void finish() { runner.join(); }
};

TEST(BridgeForward, HalfCloseFromEitherSideKeepsTheOtherDirectionFlowing) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A closes first" : "B closes first");
    Bridged b;
    int first = a_first ? b.outside_a.get() : b.outside_b.get();
    int second = a_first ? b.outside_b.get() : b.outside_a.get();
    ASSERT_TRUE(send_all(first, "request"));
    ::shutdown(first, SHUT_WR);
    // The other side sees the request and then end of input...
    EXPECT_EQ(read_all(second), "request");
    // ...and can still answer at length after it.
    std::string answer = random_bytes(1 << 20, 7);
    std::thread writer([&] {
      send_all(second, answer);
      ::shutdown(second, SHUT_WR);
    });
    EXPECT_EQ(read_all(first), answer);
    writer.join();
    b.finish();
    EXPECT_TRUE(b.result.has_value());
  }
}

TEST(BridgeForward, BothDirectionsAtOnceArriveIntact) {
  Bridged b;
  constexpr size_t kSize = 32 << 20;
  std::string sent_a, sent_b, got_a, got_b;
  size_t count_a = 0, count_b = 0;
  std::thread ta([&] { sent_a = send_stream(b.outside_a.get(), kSize, 1); });
  std::thread tb([&] { sent_b = send_stream(b.outside_b.get(), kSize, 2); });
  std::thread ra([&] { got_b = receive_stream(b.outside_a.get(), &count_b); });
  got_a = receive_stream(b.outside_b.get(), &count_a);
  ta.join();
  tb.join();
  ra.join();
  b.finish();
  EXPECT_EQ(count_a, kSize);
  EXPECT_EQ(count_b, kSize);
  EXPECT_EQ(got_a, sent_a);
  EXPECT_EQ(got_b, sent_b);
  EXPECT_TRUE(b.result.has_value());
}

TEST(BridgeForward, APeerThatVanishesMidStreamEndsBothDirectionsWithAnError) {
  Bridged b;
  // B's outside end goes away while A keeps sending: the write toward B
  // fails, and the bridge must shut A down too instead of hanging.
  b.outside_b.reset();
  std::string chunk(1 << 16, 'x');
  bool write_failed = false;
  for (int i = 0; i < 1000 && !write_failed; ++i) write_failed = !send_all(b.outside_a.get(), chunk);
  EXPECT_TRUE(write_failed);
  EXPECT_EQ(read_all(b.outside_a.get()), "");
  b.finish();
  ASSERT_FALSE(b.result.has_value());
  EXPECT_EQ(b.result.error().code, EPIPE);
}

TEST(BridgeForward, ClosesBothStreamsWhenDone) {
  Bridged b;
  ::shutdown(b.outside_a.get(), SHUT_WR);
  ::shutdown(b.outside_b.get(), SHUT_WR);
  b.finish();
  // Every copy of the bridge's ends is gone: the outside ends read EOF and
  // writing to them fails.
  EXPECT_EQ(read_all(b.outside_a.get()), "");
  EXPECT_FALSE(send_all(b.outside_a.get(), "x"));
  EXPECT_FALSE(send_all(b.outside_b.get(), "x"));
}

}  // namespace
}  // namespace verdanook::guest
