#include "vm-host/network_bridge.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sockets.h"
#include "tests/support/testing.h"

namespace verdanook::vm_host {
namespace {

using common::UniqueFd;
using namespace std::chrono_literals;
using testing::accept_within;
using testing::kPatience;
using testing::read_exactly;
using testing::readable;
using testing::TempDir;
using testing::unix_listen;
using testing::wait_until;

// A frame of `size` bytes whose first four bytes carry `tag`.
std::string frame(size_t size, uint32_t tag) {
  std::string out(size, static_cast<char>('a' + tag % 26));
  for (int i = 0; i < 4 && static_cast<size_t>(i) < size; ++i) out[i] = static_cast<char>(tag >> (24 - 8 * i));
  return out;
}

uint32_t tag_of(const std::string& frame) {
  uint32_t tag = 0;
  for (int i = 0; i < 4; ++i) tag = tag << 8 | static_cast<uint8_t>(frame[i]);
  return tag;
}

std::string prefix(uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

// One frame off the router side of the stream: its length prefix, then it.
std::string read_streamed_frame(int router) {
  const std::string length = read_exactly(router, 4);
  if (length.size() != 4) return {};
  const uint32_t n =
      static_cast<uint32_t>(static_cast<uint8_t>(length[0]) << 24 | static_cast<uint8_t>(length[1]) << 16 |
                            static_cast<uint8_t>(length[2]) << 8 | static_cast<uint8_t>(length[3]));
  return read_exactly(router, n);
}

// One datagram for the moon, or empty after `limit`.
std::string receive_datagram(int moon, std::chrono::milliseconds limit = kPatience) {
  if (!readable(moon, limit)) return {};
  std::string buffer(65536, '\0');
  const ssize_t n = ::recv(moon, buffer.data(), buffer.size(), MSG_DONTWAIT);
  buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buffer;
}

void send_datagram(int moon, const std::string& bytes) {
  ASSERT_EQ(::send(moon, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// True once the pump has taken every datagram the moon sent.
bool drained(int moon) {
  int queued = -1;
  return ::ioctl(moon, SIOCOUTQ, &queued) == 0 && queued == 0;
}

class NetworkBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetworkBridge::create(path_);
    ASSERT_TRUE(made) << made.error().message();
    bridge_ = std::move(*made);
  }

  // Listens at the link socket and takes the pump's connection.
  UniqueFd connect_router() {
    listener_ = unix_listen(path_);
    return accept_within(listener_.get());
  }

  int moon() const { return bridge_->file_handle(); }

  TempDir dir_;
  std::string path_ = dir_ / "nic.sock";
  std::unique_ptr<NetworkBridge> bridge_;
  UniqueFd listener_;
};

TEST(NetworkBridgePath, RefusesPathsThatCannotBeALinkSocket) {
  const std::string message = "Network socket path must be absolute and fit a Unix socket";
  for (const std::string& path : {std::string("relative/nic.sock"), std::string(), "/" + std::string(103, 'a'),
                                  std::string("/tmp/nic\0.sock", 14)}) {
    auto made = NetworkBridge::create(path);
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error().message(), message);
  }
  // 103 bytes fit; nothing needs to be there yet.
  EXPECT_TRUE(NetworkBridge::create("/" + std::string(102, 'a')));
}

TEST_F(NetworkBridgeTest, CarriesOnlyFramesOf54To1294BytesWithTheirLengthFirst) {
  UniqueFd router = connect_router();
  ASSERT_TRUE(router);
  for (size_t size : {53, 54, 1294, 1295, 5000}) send_datagram(moon(), frame(size, static_cast<uint32_t>(size)));
  send_datagram(moon(), frame(100, 7));

  EXPECT_EQ(read_exactly(router.get(), 4 + 54), std::string("\x00\x00\x00\x36", 4) + frame(54, 54));
  EXPECT_EQ(read_exactly(router.get(), 4 + 1294), std::string("\x00\x00\x05\x0e", 4) + frame(1294, 1294));
  EXPECT_EQ(read_streamed_frame(router.get()), frame(100, 7));
}

TEST_F(NetworkBridgeTest, DeliversEachRouterFrameWholeAsOneDatagram) {
  UniqueFd router = connect_router();
  ASSERT_TRUE(router);
  const std::string first = frame(1294, 1), second = frame(54, 2), third = frame(600, 3);
  ASSERT_TRUE(common::send_all(router.get(), prefix(1294) + first + prefix(54) + second));
  EXPECT_EQ(receive_datagram(moon()), first);
  EXPECT_EQ(receive_datagram(moon()), second);

  // A frame split across two writes arrives once, after the second.
  const std::string streamed = prefix(600) + third;
  ASSERT_TRUE(common::send_all(router.get(), streamed.substr(0, 300)));
  EXPECT_EQ(receive_datagram(moon(), 200ms), "");
  ASSERT_TRUE(common::send_all(router.get(), streamed.substr(300)));
  EXPECT_EQ(receive_datagram(moon()), third);
  EXPECT_EQ(receive_datagram(moon(), 100ms), "");
}

TEST_F(NetworkBridgeTest, ALengthOutsideTheBoundsEndsTheConnectionAndItsBytes) {
  UniqueFd router = connect_router();
  for (uint32_t length : {1295u, 53u, 0u, 0xffffffffu}) {
    ASSERT_TRUE(router) << length;
    // The valid frame behind the bad length belongs to the failed connection.
    ASSERT_TRUE(common::send_all(router.get(), prefix(length) + frame(54, 1) + prefix(54) + frame(54, 2)));
    EXPECT_TRUE(testing::ends_without_data(router.get())) << length;  // closed by the pump
    router = accept_within(listener_.get());
    ASSERT_TRUE(router) << "no reconnect after length " << length;
    EXPECT_EQ(receive_datagram(moon(), 50ms), "") << length;
  }
  // The new connection carries frames both ways.
  ASSERT_TRUE(common::send_all(router.get(), prefix(54) + frame(54, 3)));
  EXPECT_EQ(receive_datagram(moon()), frame(54, 3));
  send_datagram(moon(), frame(80, 4));
  EXPECT_EQ(read_streamed_frame(router.get()), frame(80, 4));
}

TEST_F(NetworkBridgeTest, DropsMoonFramesUntilTheLinkSocketAcceptsThenCarriesTheNext) {
  for (uint32_t i = 0; i < 20; ++i) send_datagram(moon(), frame(60, i));
  ASSERT_TRUE(wait_until([&] { return drained(moon()); }));
  UniqueFd router = connect_router();
  ASSERT_TRUE(router);
  send_datagram(moon(), frame(70, 99));
  EXPECT_EQ(read_streamed_frame(router.get()), frame(70, 99));
}

TEST_F(NetworkBridgeTest, ReconnectsNoSoonerThanEveryQuarterSecond) {
  // A router that closes every connection at once; the pump comes back.
  const auto opened = std::chrono::steady_clock::now();
  listener_ = unix_listen(path_);
  int accepted = 0;
  auto last = opened;
  while (accepted < 4) {
    UniqueFd connection = accept_within(listener_.get());
    ASSERT_TRUE(connection) << "after " << accepted << " connections";
    last = std::chrono::steady_clock::now();
    ++accepted;
  }
  // Every connect fell inside [opened, last], at least 250 ms after the one before.
  EXPECT_GE(last - opened, (accepted - 1) * 250ms);
}

TEST_F(NetworkBridgeTest, DropsMoonFramesWhileTheRouterQueueIsFull) {
  UniqueFd router = connect_router();
  ASSERT_TRUE(router);
  // The router reads nothing while far more than the queue and the kernel's
  // buffers can hold arrives; how much fits is the platform's business.
  const uint32_t sent = 2000;
  for (uint32_t i = 0; i < sent; ++i) send_datagram(moon(), frame(1294, i));
  ASSERT_TRUE(wait_until([&] { return drained(moon()); }));

  // Then it reads: the earliest frames arrive in order and whole, the rest
  // were dropped, and once the queue drains frames flow again.
  const uint32_t marker = 0xfffffff0;
  std::vector<uint32_t> tags;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable(router.get(), 20ms)) {
      send_datagram(moon(), frame(1294, marker));
      continue;
    }
    const std::string got = read_streamed_frame(router.get());
    ASSERT_EQ(got.size(), 1294u);
    if (tag_of(got) == marker) break;
    ASSERT_EQ(got, frame(1294, tag_of(got)));
    tags.push_back(tag_of(got));
  }
  ASSERT_FALSE(tags.empty());
  EXPECT_LT(tags.size(), sent);
  for (size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], i);
}

TEST_F(NetworkBridgeTest, DropsRouterFramesTheMoonHasNoRoomFor) {
  UniqueFd router = connect_router();
  ASSERT_TRUE(router);
  const uint32_t sent = 2000;
  std::string burst;
  for (uint32_t i = 0; i < sent; ++i) burst += prefix(1294) + frame(1294, i);
  ASSERT_TRUE(common::send_all(router.get(), burst));

  // The pump never waits for the moon: after the burst it still carries a
  // frame from the moon to the router.
  send_datagram(moon(), frame(54, 1));
  EXPECT_EQ(read_streamed_frame(router.get()), frame(54, 1));
  uint32_t received = 0;
  // Some fit in the moon's buffer: the first is waited for with patience. A
  // pause of 200 ms ends the count, which a slow pump can only make smaller.
  for (std::string got = receive_datagram(moon()); !got.empty(); got = receive_datagram(moon(), 200ms)) {
    ASSERT_EQ(got, frame(1294, tag_of(got)));
    ++received;
  }
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, sent);
}

TEST_F(NetworkBridgeTest, StopEndsThePumpAndClosesItsSockets) {
  UniqueFd router = connect_router();
  ASSERT_TRUE(router);
  bridge_->stop();
  EXPECT_TRUE(testing::ends_without_data(router.get()));  // the pump closed it
  const std::string bytes = frame(60, 1);
  EXPECT_LT(::send(moon(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);  // no channel any more
  bridge_->stop();  // a second stop returns at once
}

}  // namespace
}  // namespace verdanook::vm_host
