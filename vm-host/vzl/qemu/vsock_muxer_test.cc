// The vsock muxer on its own, where the guest's receive buffers and the
// order of events are the test's to choose: buffers of odd shapes, and a
// guest that keeps setting up and resetting connections while owed a reset
// it gives no buffer for.
#include "vm-host/vzl/qemu/vsock_muxer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <climits>
#include <string>

#include "vm-host/vzl/qemu/test_muxer.h"

namespace verdanook::vzl::qemu {
namespace {

using namespace testing;

class VsockMuxerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = VsockMuxer::make(kGuestCid, owner_);
    ASSERT_TRUE(made) << made.error().message();
    muxer_ = std::move(*made);
    muxer_->setTransportUp(true);
  }

  void fromGuest(VsockOp op, uint32_t hostPort, uint32_t guestPort) {
    muxer_->fromGuest(guestHeader(op, hostPort, guestPort), {}, now_);
  }
  // The guest connects from `guestPort` to `hostPort` and the listener
  // takes it; the host end.
  int accepted(uint32_t hostPort, uint32_t guestPort) {
    muxer_->listen(hostPort);
    fromGuest(VsockOp::request, hostPort, guestPort);
    if (owner_.offers.empty()) return -1;
    const auto offer = owner_.offers.front();
    owner_.offers.pop_front();
    muxer_->answerOffer(offer.hostPort, offer.guestPort, offer.token, true);
    return owner_.ends.back().fd.get();
  }
  // What the guest hears when its ring holds `buffers` receive buffers of
  // `shape` (and no others).
  std::vector<Packet> hear(size_t buffers, const std::vector<uint32_t>& shape) {
    muxer_->serviceSockets(now_);
    receive_.discard();
    receive_.add(buffers, shape);
    receive_.packets.clear();
    for (size_t pass = 0; pass <= buffers && !muxer_->toGuest(receive_); ++pass) {
    }
    EXPECT_EQ(receive_.fault, "");
    return std::move(receive_.packets);
  }

  VsockTime now_{};
  MuxerOwner owner_;
  MuxerReceive receive_;
  std::unique_ptr<VsockMuxer> muxer_;
};

std::string bytesOf(const std::vector<Packet>& packets) {
  std::string bytes;
  for (const Packet& p : packets) bytes.append(p.payload.begin(), p.payload.end());
  return bytes;
}

std::vector<uint16_t> opsOf(const std::vector<Packet>& packets) {
  std::vector<uint16_t> ops;
  for (const Packet& p : packets) ops.push_back(p.header.op);
  return ops;
}

// The host's bytes reach the guest whatever shape its buffers have; a
// buffer with no room for them never reads as the host's end of stream,
// and a read fills at most IOV_MAX pieces (recvmsg refuses more).
TEST_F(VsockMuxerTest, HostBytesArriveThroughReceiveBuffersOfAnyShape) {
  const std::vector<uint32_t> usual{static_cast<uint32_t>(kVsockHeaderSize), 4096};
  struct Case {
    const char* name;
    std::vector<uint32_t> shape;
    bool carriesData;
  };
  const Case cases[] = {
      {"the header alone", {static_cast<uint32_t>(kVsockHeaderSize)}, false},
      {"the header, then empty pieces", {static_cast<uint32_t>(kVsockHeaderSize), 0, 0}, false},
      {"the header split, then one byte", {40, 4, 0, 1}, true},
      {"the header, then more one-byte pieces than IOV_MAX",
       [] {
         std::vector<uint32_t> s{static_cast<uint32_t>(kVsockHeaderSize)};
         s.insert(s.end(), IOV_MAX + 500, 1);
         return s;
       }(),
       true},
  };
  const uint16_t rw = static_cast<uint16_t>(VsockOp::rw);
  auto carry = [&](uint32_t guestPort, const Case& c) {
    const int host = accepted(7000, guestPort);
    ASSERT_GE(host, 0);
    hear(1, usual);  // the RESPONSE
    const std::string hello(3000, 'h');
    ASSERT_EQ(::send(host, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));

    const auto early = hear(4, c.shape);
    EXPECT_THAT(opsOf(early), ::testing::Each(rw));
    EXPECT_EQ(early.empty(), !c.carriesData);
    EXPECT_EQ(muxer_->connectionCount(), 1u);

    // Then the host says more and ends its side: all of it, then SHUTDOWN.
    ASSERT_EQ(::send(host, "world", 5, MSG_NOSIGNAL), 5);
    ASSERT_EQ(::shutdown(host, SHUT_WR), 0);
    const auto rest = hear(8, usual);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(bytesOf(early) + bytesOf(rest), hello + "world");
    EXPECT_EQ(rest.back().header.op, static_cast<uint16_t>(VsockOp::shutdown));
    EXPECT_EQ(rest.back().header.flags, kShutdownSend);
  };
  uint32_t guestPort = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    carry(++guestPort, c);
    fromGuest(VsockOp::rst, 7000, guestPort);
  }
}

// While a reset is owed and the guest gives no receive buffer, its
// connections come and go: what the muxer holds for them goes with them.
TEST_F(VsockMuxerTest, ConnectionsComingAndGoingLeaveNothingBehind) {
  fromGuest(VsockOp::rw, 1, 1);  // to nobody: a reset is owed
  ASSERT_EQ(muxer_->queuedResets(), 1u);
  const size_t cycles = 4 * kMaxConnections;
  for (uint32_t i = 0; i < cycles; ++i) {
    ASSERT_GE(accepted(7100, 2000 + i % 7), 0) << i;
    fromGuest(VsockOp::rst, 7100, 2000 + i % 7);
    owner_.ends.clear();
    muxer_->toGuest(receive_);  // no buffer
  }
  const auto held = muxer_->footprint();
  EXPECT_EQ(held.connections, 0u);
  EXPECT_EQ(held.tokens, 0u);
  EXPECT_EQ(held.deadlines, 0u);
  EXPECT_EQ(held.hostPorts, 0u);
  EXPECT_EQ(held.serviceQueue, 0u) << "entries of forgotten connections";
  EXPECT_EQ(held.offersOut, 0u);
  EXPECT_EQ(held.resets, 1u);

  // The owed reset still goes out once a buffer comes.
  receive_.add({static_cast<uint32_t>(kVsockHeaderSize)});
  muxer_->toGuest(receive_);
  ASSERT_EQ(receive_.packets.size(), 1u);
  EXPECT_EQ(receive_.packets[0].header.op, static_cast<uint16_t>(VsockOp::rst));
}

}  // namespace
}  // namespace verdanook::vzl::qemu
