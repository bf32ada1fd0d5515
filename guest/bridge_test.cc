#include "guest/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "guest/test_support.h"

namespace verdanook::guest {
namespace {

using common::UniqueFd;
using namespace test;

// A connected loopback TCP pair: {outside, inside}.
std::pair<UniqueFd, UniqueFd> tcp_pair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback("127.0.0.1", 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd outside = tcp_connect("127.0.0.1", ntohs(addr.sin_port));
  UniqueFd inside(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(outside), std::move(inside)};
}

std::pair<UniqueFd, UniqueFd> unix_pair() {
  int p[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
  return {UniqueFd(p[0]), UniqueFd(p[1])};
}

// outside_a <-> [a | bridge | b] <-> outside_b; Unix stream pairs unless
// A is made TCP.
struct Bridged {
  UniqueFd outside_a, outside_b;
  std::thread runner;
  std::expected<void, common::IoError> result;
  std::atomic<bool> done{false};

  explicit Bridged(bridge::Options options = {}, bool tcp_a = false) {
    auto [oa, ia] = tcp_a ? tcp_pair() : unix_pair();
    auto [ob, ib] = unix_pair();
    outside_a = std::move(oa);
    outside_b = std::move(ob);
    runner = std::thread([this, a = ia.release(), b = ib.release(), options] {
      result = bridge::forward(UniqueFd(a), UniqueFd(b), options);
      done = true;
    });
  }
  ~Bridged() {
    if (runner.joinable()) runner.join();
  }
  void finish() { runner.join(); }
  bool ends() { return wait_until([&] { return done.load(); }); }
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

// The far side (B) stops reading and stays silent, so one direction waits to
// write to B and the other to read from B; then client A goes away. Neither
// wait would ever end by itself: watching the other end does it.
TEST(BridgeForward, AClientThatGoesWhileTheOtherSideIsStalledEndsTheBridge) {
  struct Case {
    const char* name;
    bool tcp;
    std::vector<int> expected;  // the errors that fit
  };
  // A reset client shows as ECONNRESET on a read, or as EPIPE when the
  // bridge's write to it comes first: which one is up to timing.
  const Case cases[] = {{"Unix close", false, {EPIPE}}, {"TCP reset", true, {ECONNRESET, EPIPE}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridged b({}, c.tcp);
    fill(b.outside_a.get());
    if (c.tcp) {
      close_with_reset(b.outside_a);
    } else {
      b.outside_a.reset();
    }
    ASSERT_TRUE(b.ends()) << "the bridge outlived its client";
    b.finish();
    ASSERT_FALSE(b.result.has_value());
    EXPECT_THAT(c.expected, ::testing::Contains(b.result.error().code));
  }
}

TEST(BridgeForward, ABridgeIdleForTheLimitEnds) {
  Bridged b(bridge::Options{.idle_limit = std::chrono::milliseconds(200)});
  ASSERT_TRUE(b.ends());
  b.finish();
  ASSERT_FALSE(b.result.has_value());
  EXPECT_EQ(b.result.error().code, ETIMEDOUT);
  EXPECT_EQ(read_all(b.outside_a.get()), "");  // both clients see the end
  EXPECT_EQ(read_all(b.outside_b.get()), "");
}

// Traffic in either direction keeps the whole bridge alive, also the
// direction that has nothing to carry for longer than the limit.
TEST(BridgeForward, TrafficEitherWayKeepsABridgeFromIdling) {
  Bridged b(bridge::Options{.idle_limit = std::chrono::seconds(2)});
  for (int i = 0; i < 40; ++i) {  // 1 s from A, then 3 s from B
    int from = i < 10 ? b.outside_a.get() : b.outside_b.get();
    int to = i < 10 ? b.outside_b.get() : b.outside_a.get();
    ASSERT_TRUE(send_all(from, "tick"));
    char got[4];
    ASSERT_TRUE(readable(to, kPatience));
    ASSERT_EQ(::recv(to, got, sizeof got, MSG_WAITALL), 4) << "tick " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(b.done.load());
  ::shutdown(b.outside_a.get(), SHUT_WR);
  ::shutdown(b.outside_b.get(), SHUT_WR);
  b.finish();
  EXPECT_TRUE(b.result.has_value());
}

}  // namespace
}  // namespace verdanook::guest
