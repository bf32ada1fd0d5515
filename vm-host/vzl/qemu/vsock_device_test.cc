// The vsock device against a fake QEMU: the session, connects and offers,
// the limits, and what ends the rings.
#include "vm-host/vzl/qemu/vsock_device.h"

#include <sys/resource.h>

#include <algorithm>

#include "common/descriptor_limit.h"
#include "vm-host/vzl/qemu/test_vsock_device.h"

namespace verdanook::vzl::qemu {
namespace {

using namespace testing;

TEST_F(VsockDeviceTest, NegotiatesAndGivesTheGuestItsContextId) {
  fake_.negotiate();
  std::vector<uint8_t> access(kVhostConfigHeaderSize + 8);
  common::store_le32(access.data() + 4, 8);
  fake_.send(VhostRequest::getConfig, access);
  auto config = fake_.reply();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->payload.size(), kVhostConfigHeaderSize + 8);
  EXPECT_EQ(common::load_le64(config->payload.data() + kVhostConfigHeaderSize), kGuestCid);
  fake_.startRings();
  // The rings run: a connect reaches the guest.
  auto [result, request] = connectAnswered(80, VsockOp::response);
  EXPECT_TRUE(result);
}

TEST_F(VsockDeviceTest, ConnectsAreAnsweredOrRefused) {
  ready();
  auto [answered, request] = connectAnswered(5000, VsockOp::response);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(request.srcCid, kHostCid);
  EXPECT_EQ(request.dstCid, kGuestCid);
  EXPECT_EQ(request.type, kVsockTypeStream);
  EXPECT_EQ(request.bufAlloc, kReceiveBuffer);
  EXPECT_GE(request.srcPort, kFirstHostPort);
  const auto& c = *answered;
  EXPECT_EQ(c->sourcePort(), request.srcPort);
  EXPECT_EQ(c->destinationPort(), 5000u);
  EXPECT_EQ(::fcntl(c->fileDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Bytes both ways.
  ASSERT_EQ(::write(c->fileDescriptor(), "hello", 5), 5);
  auto data = fake_.receivePacket();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->header.op, static_cast<uint16_t>(VsockOp::rw));
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "hello");
  const std::string world = "world";
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::rw, request.srcPort, 5000),
                   std::span(reinterpret_cast<const uint8_t*>(world.data()), world.size()));
  EXPECT_EQ(readSome(c->fileDescriptor(), 5), world);

  auto [refused, second] = connectAnswered(5001, VsockOp::rst);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), refusal(5001, ECONNRESET));
  EXPECT_NE(second.srcPort, request.srcPort) << "a host port in use is not given again";
}

TEST_F(VsockDeviceTest, ConnectsFailAtOnceWhileTheRingsDoNotRun) {
  auto before = connect(7);
  EXPECT_EQ(outcome(before), refusal(7, ENODEV));
  ready();
  fake_.stopRings();
  auto after = connect(7);
  EXPECT_EQ(outcome(after), refusal(7, ENODEV));
}

TEST_F(VsockDeviceTest, AConnectNobodyAnswersTimesOutAndIsReset) {
  ready();
  const auto start = std::chrono::steady_clock::now();
  auto result = connect(9);
  auto request = fake_.receivePacket();
  ASSERT_TRUE(request);
  ASSERT_EQ(result.wait_for(kConnectPatience + t::kPatience), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kConnectPatience);
  EXPECT_EQ(result.get().error().message(), refusal(9, ETIMEDOUT));
  expectPacket(VsockOp::rst, request->header.srcPort, 9);
}

TEST_F(VsockDeviceTest, GuestConnectionsAreOfferedToTheListener) {
  ready();
  listen(5001, true);
  listen(5002, false);

  fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, 5001, 40000));
  expectPacket(VsockOp::response, 5001, 40000);
  auto accepted = offered(0);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->sourcePort(), 40000u);
  EXPECT_EQ(accepted->destinationPort(), 5001u);
  const std::string ping = "ping";
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::rw, 5001, 40000),
                   std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
  EXPECT_EQ(readSome(accepted->fileDescriptor(), 4), ping);

  // Refused by the offer: reset, and the offered end sees its end.
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, 5002, 40001));
  expectPacket(VsockOp::rst, 5002, 40001);
  auto refused = offered(1);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(seesEnd(refused->fileDescriptor()));

  // Nobody listening, or nobody any more.
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, 5003, 40002));
  expectPacket(VsockOp::rst, 5003, 40002);
  queue_.sync([&] { device_->unlisten(5001); });
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, 5001, 40003));
  expectPacket(VsockOp::rst, 5001, 40003);
  EXPECT_FALSE(offered(2));
}

TEST_F(VsockDeviceTest, SetUpsBeyondTheLimitsAreRefused) {
  ready();
  // The guest's requests while the main queue is busy: the ones past the
  // limit are reset at once, the others answered once it is free.
  listen(9200, true);
  BusyQueue busy(queue_.queue());
  const size_t extra = 5;
  for (uint32_t i = 0; i < kMaxPendingOffers + extra; ++i)
    fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, 9200, 1000 + i));
  // Nothing but those resets can come while the answers wait.
  for (size_t i = 0; i < extra; ++i) {
    auto p = fake_.receivePacket();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->header.op, static_cast<uint16_t>(VsockOp::rst));
  }
  EXPECT_TRUE(fake_.silentFor(300ms));
  busy.release();
  for (size_t i = 0; i < kMaxPendingOffers; ++i) {
    auto p = fake_.receivePacket();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->header.op, static_cast<uint16_t>(VsockOp::response));
  }

  // Our connects: the one past the limit fails at once; stopping the rings
  // fails the others.
  std::vector<std::future<ConnectionResult>> pending;
  for (size_t i = 0; i < kMaxPendingConnects; ++i) pending.push_back(connect(100));
  auto beyond = connect(100);
  EXPECT_EQ(outcome(beyond), refusal(100, EAGAIN));
  fake_.stopRings();
  for (auto& p : pending) {
    EXPECT_EQ(outcome(p), refusal(100, ECONNRESET));
  }
}

// A guest that asks and resets at once while the main queue is busy: each
// offer waiting there holds the host's end of its connection, so it keeps
// its slot until it has run, and the descriptors held stay bounded.
TEST_F(VsockDeviceTest, AnOfferKeepsItsSlotUntilTheMainQueueHasRunIt) {
  ready();
  listen(9300, true);
  BusyQueue busy(queue_.queue());
  const auto freeBefore = common::free_descriptors();
  const uint32_t cycles = 3 * kMaxPendingOffers;
  for (uint32_t i = 0; i < cycles; ++i) {
    fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, 9300, 2000 + i));
    fake_.sendPacket(FakeFrontEnd::header(VsockOp::rst, 9300, 2000 + i));
  }
  for (uint32_t i = kMaxPendingOffers; i < cycles; ++i) {
    auto p = fake_.receivePacket();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->header.op, static_cast<uint16_t>(VsockOp::rst));
    EXPECT_EQ(p->header.dstPort, 2000 + i);
  }
  const auto freeAfter = common::free_descriptors();
  ASSERT_TRUE(freeBefore && freeAfter);
  EXPECT_LE(*freeBefore - *freeAfter, kMaxPendingOffers + 4) << "descriptors held while the main queue is busy";

  // Once the offers have run, their slots are free again.
  busy.release();
  queue_.sync([] {});
  EXPECT_TRUE(offered(kMaxPendingOffers - 1));
  EXPECT_FALSE(offered(kMaxPendingOffers));
  fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, 9300, 3000));
  expectPacket(VsockOp::response, 9300, 3000);
}

// The soft limit on open files, lowered for one test.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Requests the guest floods in are refused while taking them would leave
// fewer than kDescriptorReserve descriptors: the host's own connects still
// get theirs.
TEST_F(VsockDeviceTest, GuestRequestsLeaveDescriptorsForTheHostsOwnConnects) {
  ready();
  listen(9400, true);
  const auto open = common::open_descriptors();
  ASSERT_TRUE(open);
  LoweredDescriptorLimit limit(*open + kDescriptorReserve + 20);
  size_t answered = 0;
  for (uint32_t i = 0; i < 100; ++i) {
    fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, 9400, 4000 + i));
    auto p = fake_.receivePacket();
    ASSERT_TRUE(p) << i;
    answered += p->header.op == static_cast<uint16_t>(VsockOp::response);
  }
  EXPECT_GT(answered, 0u);
  const auto free = common::free_descriptors();
  ASSERT_TRUE(free);
  EXPECT_GE(*free, kDescriptorReserve) << answered << " requests taken";
  auto [result, request] = connectAnswered(5000, VsockOp::response);
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(VsockDeviceTest, ResetsOwedToTheGuestAreBounded) {
  ready();
  // No buffer is handed back while the guest floods: the device can answer
  // the first kSlots at once, holds kMaxQueuedResets more, drops the rest.
  const size_t flood = testing::kSlots + kMaxQueuedResets + 300;
  for (uint32_t i = 0; i < flood; ++i) fake_.sendPacket(FakeFrontEnd::header(VsockOp::rw, 1, 10000 + i));
  ASSERT_TRUE(fake_.transmitted());
  for (size_t i = 0; i < testing::kSlots + kMaxQueuedResets; ++i) {
    auto p = fake_.receivePacket();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->header.op, static_cast<uint16_t>(VsockOp::rst));
  }
  // The device has taken every packet: had it kept more, they would come now.
  EXPECT_TRUE(fake_.silentFor(500ms));
}

TEST_F(VsockDeviceTest, GetVringBaseStopsTheRingsAndClosesConnections) {
  ready();
  auto [result, request] = connectAnswered(5000, VsockOp::response);
  ASSERT_TRUE(result);
  auto waiting = connect(5001);
  ASSERT_TRUE(fake_.receivePacket());
  const auto [rxBase, txBase] = fake_.stopRings();
  EXPECT_EQ(txBase, 1u) << "the guest sent one packet";
  EXPECT_EQ(rxBase, 2u) << "the device used two receive buffers";
  EXPECT_TRUE(seesEnd((*result)->fileDescriptor()));
  EXPECT_EQ(outcome(waiting), refusal(5001, ECONNRESET));
  // QEMU holds the stopped rings' kick descriptors and may still write them.
  fake_.kick(kRxQueue);
  fake_.kick(kTxQueue);
  expectIdle();

  // Started again, it serves again.
  fake_.startRings();
  auto [again, second] = connectAnswered(5000, VsockOp::response);
  EXPECT_TRUE(again);
}

TEST_F(VsockDeviceTest, StoppingEndsEverything) {
  ready();
  auto [result, request] = connectAnswered(5000, VsockOp::response);
  ASSERT_TRUE(result);
  auto waiting = connect(5001);
  ASSERT_TRUE(fake_.receivePacket());
  queue_.sync([&] { device_->stop(); });
  EXPECT_TRUE(seesEnd((*result)->fileDescriptor()));
  EXPECT_TRUE(fake_.deviceClosed());
  EXPECT_EQ(outcome(waiting), refusal(5001, ECONNRESET));
  auto after = connect(5002);
  EXPECT_EQ(outcome(after), refusal(5002, ENODEV));
}

TEST_F(VsockDeviceTest, AMessageItDoesNotServeEndsTheSession) {
  ready();
  auto [result, request] = connectAnswered(5000, VsockOp::response);
  ASSERT_TRUE(result);
  fake_.sendRaw(6, kVhostVersion, FakeFrontEnd::u64(0), {});  // the dirty log: never offered
  EXPECT_TRUE(fake_.deviceClosed());
  EXPECT_TRUE(seesEnd((*result)->fileDescriptor()));
  auto after = connect(5000);
  EXPECT_EQ(outcome(after), refusal(5000, ENODEV));
}

// A broken ring ends the connections and leaves the thread idle (no spin);
// set up anew, the rings serve again.
TEST_F(VsockDeviceTest, HostileRingsStopTheDeviceWithoutSpinning) {
  ready();
  struct Case {
    const char* name;
    std::function<void(FakeFrontEnd&, int hostEnd)> breakIt;
  };
  const Case cases[] = {
      {"a looping transmit chain",
       [](FakeFrontEnd& f, int) {
         f.writeDescriptor(kTxQueue, 60, f.guestAddress(testing::kTxBuffers), 44, kDescriptorNext, 61);
         f.writeDescriptor(kTxQueue, 61, f.guestAddress(testing::kTxBuffers), 44, kDescriptorNext, 60);
         f.publish(kTxQueue, 60);
         f.kick(kTxQueue);
       }},
      {"the transmit index jumping past the ring",
       [](FakeFrontEnd& f, int) {
         f.availIdx(kTxQueue).store(static_cast<uint16_t>(f.availIdx(kTxQueue).load() + testing::kRingSize + 1));
         f.kick(kTxQueue);
       }},
      {"receive buffers outside the guest's memory",
       [](FakeFrontEnd& f, int hostEnd) {
         for (uint16_t d = 0; d < testing::kRingSize; ++d)
           f.writeDescriptor(kRxQueue, d, testing::kGuestBase + testing::kMemorySize, 4096, kDescriptorWrite, 0);
         ASSERT_EQ(::write(hostEnd, "x", 1), 1);  // the device needs a buffer now
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, request] = connectAnswered(5000, VsockOp::response);
    ASSERT_TRUE(result) << result.error().message();
    c.breakIt(fake_, (*result)->fileDescriptor());
    EXPECT_TRUE(seesEnd((*result)->fileDescriptor()));
    auto refused = connect(5000);
    EXPECT_EQ(outcome(refused), refusal(5000, ENODEV));
    expectIdle();
    fake_.stopRings();
    fake_.startRings();
  }
}

}  // namespace
}  // namespace verdanook::vzl::qemu
