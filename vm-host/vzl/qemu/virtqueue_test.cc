/*
 * Exercises Virtqueue against guest memory laid out by FakeFrontEnd and mapped through
 * GuestMemory, with the test acting as the driver. Each test writes descriptors and publishes
 * heads through the fake, then checks what pop, push, the eventfd takes and the copying helpers
 * do. The fixture maps one region and starts the queue on ring kQ's area, and the hostile-ring
 * test stops and restarts that same queue for each case. A last test, without the fixture, checks
 * which sizes and ring addresses start refuses.
 */
#include "vm-host/vzl/qemu/virtqueue.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "vm-host/vzl/qemu/test_front_end.h"

namespace verdanook::vzl::qemu {
namespace {

using testing::FakeFrontEnd;
using testing::kGuestBase;
using testing::kMemorySize;
using testing::kRingSize;
using testing::kUserBase;

constexpr size_t kQ = kTxQueue;  // the area the fake lays out for ring 1
constexpr size_t kArea = testing::kRingAreas[kQ];
constexpr size_t kData = 0x200000;  // buffers for these tests

// One region is visible at guest-physical kGuestBase and at user address kUserBase: ring addresses
// are given in user space, descriptor buffers in guest space.
class VirtqueueTest : public ::testing::Test {
 public:  // the hostile cases lay their rings through it
  void SetUp() override {
    std::vector<common::UniqueFd> files;
    // A duplicate of the fake's memfd is handed to the map, leaving the fake's own descriptor
    // open.
    files.emplace_back(::dup(fake_.memfd()));
    const MemoryRegion region{kGuestBase, kMemorySize, kUserBase, 0};
    auto memory = GuestMemory::map(std::span(&region, 1), files, kMemorySize);
    ASSERT_TRUE(memory);
    memory_ = std::move(*memory);
    ASSERT_TRUE(queue_.setSize(kRingSize));
    // The addresses follow the RingAddresses field order: descriptors, then used, then available.
    queue_.setAddresses(
        {kUserBase + kArea, kUserBase + kArea + testing::kUsedOffset, kUserBase + kArea + testing::kAvailOffset});
    queue_.setCall(call_);
    queue_.setError(error_);
    ASSERT_TRUE(queue_.start(memory_));
  }

  void descriptor(uint16_t index, uint64_t address, uint32_t length, uint16_t flags, uint16_t next = 0) {
    fake_.writeDescriptor(kQ, index, address, length, flags, next);
  }
  // Descriptors carry guest-physical addresses, so test buffers are named by their guest address.
  uint64_t data(size_t offset) { return kGuestBase + kData + offset; }

  FakeFrontEnd fake_;
  GuestMemory memory_;
  Virtqueue queue_;
  Chain chain_;
  // takeCall and takeError are checked by comparing against these very shared pointers.
  SharedEventfd call_ = std::make_shared<const common::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  SharedEventfd error_ = std::make_shared<const common::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
};

TEST_F(VirtqueueTest, ChainsSplitIntoReadableThenWritable) {
  std::memcpy(fake_.memory() + kData, "abc", 3);
  std::memcpy(fake_.memory() + kData + 100, "defg", 4);
  // The chain runs 5, 9, 2, 7, 8, giving readable 3 + 0 + 4 = 7 bytes and writable 2 + 5 = 7
  // bytes.
  descriptor(5, data(0), 3, kDescriptorNext, 9);
  descriptor(9, data(50), 0, kDescriptorNext, 2);  // empty: skipped
  descriptor(2, data(100), 4, kDescriptorNext, 7);
  descriptor(7, data(200), 2, kDescriptorWrite | kDescriptorNext, 8);
  descriptor(8, data(300), 5, kDescriptorWrite);
  fake_.publish(kQ, 5);

  ASSERT_EQ(queue_.pop(chain_), Virtqueue::Pop::chain);
  EXPECT_EQ(chain_.head, 5);
  EXPECT_EQ(chain_.readableBytes, 7u);
  EXPECT_EQ(chain_.writableBytes, 7u);
  uint8_t in[16] = {};
  // From offset 1 this takes 2 bytes of the first segment and 4 of the second, 6 in all, although
  // the buffer holds 16.
  EXPECT_EQ(gather(chain_, 1, in), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 6), "bcdefg");
  const uint8_t out[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  // The first writable segment takes one byte, at offset 201, and the second takes all five, so 6
  // of the 8 bytes fit.
  EXPECT_EQ(scatter(chain_, 1, out), 6u);
  EXPECT_EQ(fake_.memory()[kData + 201], '1');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fake_.memory() + kData + 300), 5), "23456");
  std::vector<iovec> iov;
  // Offset 1 with limit 3 gives 1 byte of the first writable segment and 2 of the second.
  writableIovecs(chain_, 1, 3, iov);
  ASSERT_EQ(iov.size(), 2u);
  EXPECT_EQ(iov[0].iov_len, 1u);
  EXPECT_EQ(iov[1].iov_len, 2u);

  // Handed back: the used ring holds it, published, and the driver is called.
  EXPECT_EQ(queue_.pop(chain_), Virtqueue::Pop::empty);
  queue_.push(5, 7);
  EXPECT_EQ(fake_.usedIdx(kQ).load(), 1);
  // The first used element follows the ring's 4-byte header, with head 5 and length 7 stored as
  // le32.
  const uint8_t* element = fake_.ring(kQ, testing::kUsedOffset + 4);
  EXPECT_EQ(common::load_le32(element), 5u);
  EXPECT_EQ(common::load_le32(element + 4), 7u);
  EXPECT_EQ(queue_.takeCall(), call_);
  EXPECT_EQ(queue_.takeCall(), nullptr) << "one call for what was pushed";
  EXPECT_EQ(queue_.takeError(), nullptr);
}

TEST_F(VirtqueueTest, NoInterruptSilencesTheCall) {
  descriptor(0, data(0), 8, kDescriptorWrite);
  fake_.publish(kQ, 0);
  // The flag is set after publishing; takeCall reads it only at take time, so it still silences
  // this push.
  common::store_le16(fake_.ring(kQ, testing::kAvailOffset), kAvailNoInterrupt);
  ASSERT_EQ(queue_.pop(chain_), Virtqueue::Pop::chain);
  queue_.push(chain_.head, 0);
  EXPECT_EQ(queue_.takeCall(), nullptr);
}

TEST_F(VirtqueueTest, UndoPopGivesTheSameChainAgain) {
  descriptor(3, data(0), 8, kDescriptorWrite);
  fake_.publish(kQ, 3);
  ASSERT_EQ(queue_.pop(chain_), Virtqueue::Pop::chain);
  // undoPop rewinds nextAvail_, so the second pop reads the same head, and stop then reports 1
  // because the chain was counted once.
  queue_.undoPop();
  ASSERT_EQ(queue_.pop(chain_), Virtqueue::Pop::chain);
  EXPECT_EQ(chain_.head, 3);
  EXPECT_EQ(queue_.stop(), 1);
}

TEST_F(VirtqueueTest, TheLongestChainUsesEveryDescriptor) {
  // Descriptors 0 to kRingSize - 1 link in order and only the last lacks NEXT, so the walk visits
  // exactly size_ descriptors and ends before the loop check fires. Each buffer is 1 byte long.
  for (uint16_t i = 0; i < kRingSize; ++i)
    descriptor(i, data(i), 1, i + 1 < kRingSize ? kDescriptorNext : 0, static_cast<uint16_t>(i + 1));
  fake_.publish(kQ, 0);
  ASSERT_EQ(queue_.pop(chain_), Virtqueue::Pop::chain);
  EXPECT_EQ(chain_.readableBytes, kRingSize);
}

// Each hostile ring breaks the queue for good: no chain, no access outside
// the guest's memory, nothing taken again, the error eventfd owed once.
TEST_F(VirtqueueTest, HostileRingsBreakTheQueue) {
  // end is the first guest address past the mapped memory.
  const uint64_t end = kGuestBase + kMemorySize;
  struct Case {
    const char* name;
    std::function<void(VirtqueueTest&)> lay;
  };
  const Case cases[] = {
      {"head out of range", [](VirtqueueTest& t) { t.fake_.publish(kQ, kRingSize); }},
      {"next out of range",
       [](VirtqueueTest& t) {
         t.descriptor(0, t.data(0), 8, kDescriptorNext, kRingSize);
         t.fake_.publish(kQ, 0);
       }},
      {"a loop",
       [](VirtqueueTest& t) {
         t.descriptor(0, t.data(0), 8, kDescriptorNext, 1);
         t.descriptor(1, t.data(8), 8, kDescriptorNext, 0);
         t.fake_.publish(kQ, 0);
       }},
      {"a descriptor chained to itself",
       [](VirtqueueTest& t) {
         // A zero length adds no buffer, so only the link count catches this loop.
         t.descriptor(4, t.data(0), 0, kDescriptorNext, 4);
         t.fake_.publish(kQ, 4);
       }},
      {"a buffer past the memory's end",
       [end](VirtqueueTest& t) {
         t.descriptor(0, end, 1, 0);
         t.fake_.publish(kQ, 0);
       }},
      {"a buffer before the memory",
       [](VirtqueueTest& t) {
         t.descriptor(0, kGuestBase - 16, 32, 0);
         t.fake_.publish(kQ, 0);
       }},
      {"a length running past the end",
       [](VirtqueueTest& t) {
         // The buffer starts inside memory, but a length of UINT32_MAX runs past its end.
         t.descriptor(0, kGuestBase + 16, UINT32_MAX, kDescriptorWrite);
         t.fake_.publish(kQ, 0);
       }},
      {"an address that wraps",
       [](VirtqueueTest& t) {
         // address + 64 overflows 64 bits.
         t.descriptor(0, UINT64_MAX - 8, 64, 0);
         t.fake_.publish(kQ, 0);
       }},
      {"readable after writable",
       [](VirtqueueTest& t) {
         t.descriptor(0, t.data(0), 8, kDescriptorWrite | kDescriptorNext, 1);
         t.descriptor(1, t.data(8), 8, 0);
         t.fake_.publish(kQ, 0);
       }},
      {"an indirect table",
       [](VirtqueueTest& t) {
         t.descriptor(0, t.data(0), 16, kDescriptorIndirect);
         t.fake_.publish(kQ, 0);
       }},
      {"the available index jumps past the ring", [](VirtqueueTest& t) { t.fake_.availIdx(kQ).store(kRingSize + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from clean indexes: stop and start clear failed_, and start reads the used
    // index reset here.
    fake_.availIdx(kQ).store(0);
    fake_.usedIdx(kQ).store(0);
    queue_.stop();
    queue_.setNextAvailable(0);
    ASSERT_TRUE(queue_.start(memory_));
    c.lay(*this);
    EXPECT_EQ(queue_.pop(chain_), Virtqueue::Pop::broken);
    EXPECT_TRUE(queue_.failed());
    // The error is owed exactly once for the break.
    EXPECT_EQ(queue_.takeError(), error_);
    EXPECT_EQ(queue_.takeError(), nullptr);
    // A good chain behind it is not taken.
    descriptor(20, data(0), 8, 0);
    fake_.publish(kQ, 20);
    // failed_ keeps pop from even looking at the valid chain at descriptor 20.
    EXPECT_EQ(queue_.pop(chain_), Virtqueue::Pop::empty);
  }
}

TEST(VirtqueueSetUp, RefusesRingsItCannotUse) {
  FakeFrontEnd fake;
  std::vector<common::UniqueFd> files;
  files.emplace_back(::dup(fake.memfd()));
  const MemoryRegion region{kGuestBase, kMemorySize, kUserBase, 0};
  auto memory = GuestMemory::map(std::span(&region, 1), files, kMemorySize);
  ASSERT_TRUE(memory);

  Virtqueue queue;
  // 0, 3 and 100 are refused as zero or not powers of two; kMaxQueueSize * 2 is above the limit.
  for (uint32_t size : {0u, 3u, 100u, kMaxQueueSize * 2}) EXPECT_FALSE(queue.setSize(size)) << size;
  EXPECT_FALSE(queue.start(*memory)) << "no size yet";
  ASSERT_TRUE(queue.setSize(kRingSize));
  EXPECT_FALSE(queue.start(*memory)) << "no addresses yet";
  // The areas are 0x1000 apart and each is suitably aligned.
  const RingAddresses good{kUserBase, kUserBase + 0x1000, kUserBase + 0x2000};
  struct Case {
    const char* name;
    RingAddresses addresses;
  };
  const Case cases[] = {
      {"descriptors misaligned", {good.descriptors + 8, good.used, good.available}},
      {"used ring misaligned", {good.descriptors, good.used + 2, good.available}},
      {"available ring misaligned", {good.descriptors, good.used, good.available + 1}},
      {"used ring past the end", {good.descriptors, kUserBase + kMemorySize - 8, good.available}},
      {"a guest address given for a user one", {kGuestBase, good.used, good.available}},
  };
  for (const Case& c : cases) {
    queue.setAddresses(c.addresses);
    EXPECT_FALSE(queue.start(*memory)) << c.name;
  }
  queue.setAddresses(good);
  // With the size already set and good addresses, start succeeds after all the refusals above.
  EXPECT_TRUE(queue.start(*memory));
}

}  // namespace
}  // namespace verdanook::vzl::qemu
