#include "guest/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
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
  bool ends() {
    return wait_until([&] { return done.load(); });
  }
};

// Sends from `fd` without blocking until nothing more fits anywhere along
// the way (200 ms of refusals in a row); returns what it sent.
std::string send_until_full(int fd) {
  const std::string chunk = random_bytes(1 << 16, 9);
  std::string sent;
  auto refused_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent.append(chunk, 0, static_cast<size_t>(n));
      refused_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - refused_since > std::chrono::milliseconds(200)) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return sent;
}

// One request and answer through `b`, the server at B answering as the
// guest's control server does: it reads the request line, sends the whole
// answer and closes at once. The client at A half-closes after its request
// only when told, and reads to the end of its input.
std::string exchange(Bridged& b, const std::string& answer, bool half_close) {
  std::thread server([&answer, server_end = std::move(b.outside_b)]() mutable {
    read_line(server_end.get());
    send_all(server_end.get(), answer);
    server_end.reset();
  });
  send_all(b.outside_a.get(), "status\n");
  if (half_close) ::shutdown(b.outside_a.get(), SHUT_WR);
  std::string got = read_all(b.outside_a.get());
  server.join();
  return got;
}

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
  // B's outside end stops reading, so the copy toward B waits to write;
  // then it goes with A's bytes unread (a reset). The write toward B fails,
  // and the bridge must shut A down too instead of hanging.
  fill(b.outside_a.get());
  b.outside_b.reset();
  EXPECT_TRUE(wait_until([&] {
    return ::send(b.outside_a.get(), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EPIPE;
  })) << "A can still send";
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

// A server that answers and closes at once: the copy toward it sees the
// hang-up while its client still waits for the answer, which must arrive
// whole and then the end of input, with the bridge ending without an error.
// Each case runs many times: the loss it guards against is a race.
TEST(BridgeForward, AServerThatAnswersAndClosesAtOnceGetsItsWholeAnswerThrough) {
  struct Case {
    const char* name;
    size_t answer_size;
    bool half_close;
  };
  const Case cases[] = {
      {"short answer", 38, false},
      {"short answer, request half-closed", 38, true},
      {"long answer", 1 << 20, false},
      {"long answer, request half-closed", 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = random_bytes(c.answer_size, 3);
    for (int round = 0; round < 50; ++round) {
      Bridged b;
      std::string got = exchange(b, answer, c.half_close);
      b.finish();
      ASSERT_TRUE(got == answer) << "round " << round << ": " << got.size() << " of " << answer.size() << " bytes";
      ASSERT_TRUE(b.result.has_value()) << "round " << round << ": " << b.result.error().code;
    }
  }
}

// Many such exchanges at once, each through its own bridge, short and long
// answers mixed: every client gets its whole answer.
TEST(BridgeForward, ManyExchangesAtOnceEachGetTheirWholeAnswer) {
  constexpr size_t kAtOnce = 64;
  const std::string answers[] = {random_bytes(38, 4), random_bytes(256 << 10, 5)};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Bridged>> bridges;
    std::vector<std::string> got(kAtOnce);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kAtOnce; ++i) bridges.push_back(std::make_unique<Bridged>());
    for (size_t i = 0; i < kAtOnce; ++i)
      clients.emplace_back([&, i] { got[i] = exchange(*bridges[i], answers[i % 2], i % 4 == 0); });
    for (auto& client : clients) client.join();
    for (size_t i = 0; i < kAtOnce; ++i) {
      bridges[i]->finish();
      EXPECT_TRUE(got[i] == answers[i % 2]) << "round " << round << ", exchange " << i << ": " << got[i].size()
                                            << " of " << answers[i % 2].size() << " bytes";
      EXPECT_TRUE(bridges[i]->result.has_value()) << "round " << round << ", exchange " << i;
    }
  }
}

// The far side (B) stops reading and stays silent, so the copy from B waits
// to read from B; then client A goes away. That wait would never end by
// itself: watching A does it. A reset ends the bridge with an error; a plain
// close, with what A sent already passed on, ends it without one, and B
// still gets those bytes and then the end of its input.
TEST(BridgeForward, AClientThatGoesWhileTheOtherSideIsStalledEndsTheBridge) {
  struct Case {
    const char* name;
    bool tcp;
    std::vector<int> expected;  // the errors that fit; none: no error
  };
  // A reset client shows as ECONNRESET on a read, or as EPIPE when the
  // bridge's write to it comes first: which one is up to timing.
  const Case cases[] = {{"Unix close", false, {}}, {"TCP reset", true, {ECONNRESET, EPIPE}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridged b({}, c.tcp);
    if (c.tcp) {
      fill(b.outside_a.get());
      close_with_reset(b.outside_a);
    } else {
      ASSERT_TRUE(send_all(b.outside_a.get(), "last words"));
      b.outside_a.reset();
    }
    ASSERT_TRUE(b.ends()) << "the bridge outlived its client";
    b.finish();
    if (c.expected.empty()) {
      EXPECT_TRUE(b.result.has_value()) << b.result.error().code;
      EXPECT_EQ(read_all(b.outside_b.get()), "last words");
    } else {
      ASSERT_FALSE(b.result.has_value());
      EXPECT_THAT(c.expected, ::testing::Contains(b.result.error().code));
    }
  }
}

// A client that sends more than the path holds and closes while B is not
// reading: its bytes wait for B, who gets all of them and then the end of
// its input once it reads; the bridge ends without an error.
TEST(BridgeForward, AGoneClientsLastBytesStillReachASideThatReadsLater) {
  Bridged b;
  const std::string sent = send_until_full(b.outside_a.get());
  b.outside_a.reset();
  // B is slow to start reading: the bridge has long seen A's hang-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string got = read_all(b.outside_b.get());
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  b.finish();
  EXPECT_TRUE(b.result.has_value()) << b.result.error().code;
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
