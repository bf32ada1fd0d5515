// The vsock muxer on its own, where the guest's receive buffers and the
// order of events are the test's to choose: a guest that keeps setting up
// and resetting connections while owed a reset it gives no buffer for.
#include "vm-host/vzl/qemu/vsock_muxer.h"

#include <gtest/gtest.h>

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

  VsockTime now_{};
  MuxerOwner owner_;
  MuxerReceive receive_;
  std::unique_ptr<VsockMuxer> muxer_;
};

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
