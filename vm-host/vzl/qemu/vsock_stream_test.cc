// The vsock device's connections carrying bytes: credit both ways,
// half-closes, ends, and peers that stop reading or overrun.
#include "vm-host/vzl/qemu/vsock_device.h"

#include "vm-host/vzl/qemu/test_vsock_device.h"

namespace verdanook::vzl::qemu {
namespace {

using namespace testing;

TEST_F(VsockDeviceTest, BytesFlowBothWaysThroughSmallBuffers) {
  ready(/*splitRx=*/true);
  listen(6000, true);
  auto c = guestConnects(6000, 50000);
  ASSERT_TRUE(c);
  const size_t kSize = 3 << 20;
  const std::string fromHost = pattern(kSize, 1);
  GuestStream guest{6000, 50000, pattern(kSize, 2)};
  guest.peerBufAlloc = kReceiveBuffer;

  const std::string got = exchange(fake_, guest, c->fileDescriptor(), fromHost, 48 * 1024);
  ASSERT_FALSE(guest.reset);
  EXPECT_EQ(guest.receivedBytes, kSize);
  EXPECT_EQ(guest.received.finish(), common::sha256(fromHost));
  EXPECT_EQ(got.size(), kSize);
  EXPECT_EQ(common::sha256(got), common::sha256(guest.toSend));
  // Both directions ended: once the last bytes are passed on (credit
  // updates may still say so), the device resets and forgets the connection.
  auto p = fake_.receivePacket();
  while (p && p->header.op == static_cast<uint16_t>(VsockOp::creditUpdate)) p = fake_.receivePacket();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.op, static_cast<uint16_t>(VsockOp::rst));
}

TEST_F(VsockDeviceTest, HalfClosesCarryEachWay) {
  ready();
  auto [result, request] = connectAnswered(7000, VsockOp::response);
  ASSERT_TRUE(result);
  const int fd = (*result)->fileDescriptor();
  const uint32_t hostPort = request.srcPort;

  // The host ends its side: the guest hears its bytes, then SHUTDOWN(send).
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  auto data = fake_.receivePacket();
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "abc");
  expectPacket(VsockOp::shutdown, hostPort, 7000, kShutdownSend);

  // The guest still sends; then ends its side: the host reads its bytes, then the end.
  const std::string xyz = "xyz";
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::rw, hostPort, 7000),
                   std::span(reinterpret_cast<const uint8_t*>(xyz.data()), xyz.size()));
  VsockHeader shut = FakeFrontEnd::header(VsockOp::shutdown, hostPort, 7000);
  shut.flags = kShutdownSend;
  fake_.sendPacket(shut);
  EXPECT_EQ(readToEnd(fd), "xyz");
  // Nothing flows any more: reset and forgotten, so more bytes are answered with a reset.
  expectPacket(VsockOp::rst, hostPort, 7000);
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::rw, hostPort, 7000),
                   std::span(reinterpret_cast<const uint8_t*>("!"), 1));
  expectPacket(VsockOp::rst, hostPort, 7000);
}

TEST_F(VsockDeviceTest, EitherSideClosingEndsTheConnection) {
  ready();
  listen(8000, true);

  // The host closes: its last bytes, SHUTDOWN(both), and the guest's reset ends it.
  auto a = guestConnects(8000, 1);
  ASSERT_TRUE(a);
  ASSERT_EQ(::write(a->fileDescriptor(), "bye", 3), 3);
  a->close();
  auto last = fake_.receivePacket();
  ASSERT_TRUE(last);
  EXPECT_EQ(std::string(last->payload.begin(), last->payload.end()), "bye");
  expectClosed(8000, 1);
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::rst, 8000, 1));
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::creditRequest, 8000, 1));
  expectPacket(VsockOp::rst, 8000, 1);  // unknown now

  // The guest resets: the host end sees its end at once.
  auto b = guestConnects(8000, 2);
  ASSERT_TRUE(b);
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::rst, 8000, 2));
  EXPECT_TRUE(seesEnd(b->fileDescriptor()));

  // The guest closes (SHUTDOWN both): the host reads the end, the guest gets its reset.
  auto c = guestConnects(8000, 3);
  ASSERT_TRUE(c);
  VsockHeader both = FakeFrontEnd::header(VsockOp::shutdown, 8000, 3);
  both.flags = kShutdownBoth;
  fake_.sendPacket(both);
  expectPacket(VsockOp::rst, 8000, 3);
  EXPECT_TRUE(seesEnd(c->fileDescriptor()));
  EXPECT_EQ(::send(c->fileDescriptor(), "x", 1, MSG_NOSIGNAL), -1) << "nobody reads what the host writes now";
}

TEST_F(VsockDeviceTest, AClosedConnectionTheGuestNeverFinishesIsReset) {
  ready();
  listen(8100, true);
  auto c = guestConnects(8100, 1);
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  c->close();
  expectClosed(8100, 1);
  // The guest never answers.
  auto p = fake_.receivePacket(kClosePatience + t::kPatience);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.op, static_cast<uint16_t>(VsockOp::rst));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kClosePatience);
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::creditRequest, 8100, 1));
  expectPacket(VsockOp::rst, 8100, 1);  // forgotten
}

TEST_F(VsockDeviceTest, AHostThatNeverReadsStallsOnlyItsConnection) {
  ready();
  listen(9000, true);
  auto stalled = guestConnects(9000, 1);
  auto flowing = guestConnects(9000, 2);
  ASSERT_TRUE(stalled && flowing);

  // The guest fills the stalled connection up to the credit the device gives.
  GuestStream full{9000, 1, std::string(4 << 20, 'a')};
  full.peerBufAlloc = kReceiveBuffer;
  for (int quiet = 0, round = 0; quiet < 3 && round < 10000; ++round) {
    const size_t before = full.sent;
    full.step(fake_, 64 * 1024);
    ASSERT_FALSE(full.reset) << "a guest within its credit is never reset";
    quiet = full.sent == before && full.credit() == 0 ? quiet + 1 : 0;
  }
  EXPECT_LT(full.sent, full.toSend.size());

  // The other connection flows both ways meanwhile.
  GuestStream other{9000, 2, pattern(1 << 20, 3)};
  other.peerBufAlloc = kReceiveBuffer;
  const std::string fromHost = pattern(1 << 20, 4);
  const std::string got = exchange(fake_, other, flowing->fileDescriptor(), fromHost, 32 * 1024);
  EXPECT_EQ(other.received.finish(), common::sha256(fromHost));
  EXPECT_EQ(common::sha256(got), common::sha256(other.toSend));

  // What the stalled connection holds is all there once its host reads.
  const std::string held = [&] {
    std::string all;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(stalled->fileDescriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        all.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // The device passes on what it buffered as room appears.
      pollfd p{stalled->fileDescriptor(), POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) return all;
    }
  }();
  EXPECT_EQ(held.size(), full.sent);
}

// Receive buffers with room for a header alone carry none of the host's
// bytes: the guest hears no end of stream the host never gave, and gets
// every byte once its buffers have room.
TEST_F(VsockDeviceTest, HeaderSizedReceiveBuffersLoseNoHostBytes) {
  fake_.negotiate();
  fake_.startRings(/*splitRx=*/false, /*rxData=*/0);
  listen(9500, true);
  auto c = guestConnects(9500, 1);
  ASSERT_TRUE(c);
  const int fd = c->fileDescriptor();
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  // The device hands the header-sized buffers back empty, saying nothing.
  std::optional<Packet> early;
  ASSERT_TRUE(t::wait_until([&] {
    early = fake_.receivePacket(10ms);
    return early || fake_.emptied() > 0;
  }));
  ASSERT_FALSE(early) << "op " << early->header.op << " before the host's bytes could be carried";

  fake_.resizeReceiveBuffers(4096);
  ASSERT_EQ(::write(fd, " world", 6), 6);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string got;
  for (int i = 0; i < 16; ++i) {
    auto p = fake_.receivePacket();
    ASSERT_TRUE(p) << got;
    if (p->header.op != static_cast<uint16_t>(VsockOp::rw)) {
      EXPECT_EQ(p->header.op, static_cast<uint16_t>(VsockOp::shutdown));
      EXPECT_EQ(p->header.flags, kShutdownSend);
      break;
    }
    got.append(p->payload.begin(), p->payload.end());
  }
  EXPECT_EQ(got, "hello world");
}

TEST_F(VsockDeviceTest, AGuestSendingPastItsCreditIsReset) {
  ready();
  listen(9100, true);
  auto c = guestConnects(9100, 1);
  ASSERT_TRUE(c);
  const std::vector<uint8_t> chunk(64 * 1024, 'z');
  bool reset = false;
  for (int i = 0; i < 64 && !reset; ++i) {
    fake_.sendPacket(FakeFrontEnd::header(VsockOp::rw, 9100, 1), chunk);
    while (auto p = fake_.receivePacket(20ms)) reset |= p->header.op == static_cast<uint16_t>(VsockOp::rst);
  }
  // A slow device may answer after the last chunk.
  while (!reset) {
    auto p = fake_.receivePacket();
    if (!p) break;
    reset = p->header.op == static_cast<uint16_t>(VsockOp::rst);
  }
  EXPECT_TRUE(reset);
  EXPECT_TRUE(seesEnd(c->fileDescriptor()));
}

}  // namespace
}  // namespace verdanook::vzl::qemu
