// The vsock device against a QEMU in its guest's hands: descriptors that are
// no eventfds, eventfds made blocking behind our back, and memory tables
// far larger than the moon. Whatever it passes, the device neither dies,
// nor blocks, nor spins: the session ends, with its reason, or goes on.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vm-host/vzl/qemu/test_vsock_device.h"
#include "vm-host/vzl/qemu/vsock_device.h"

namespace verdanook::vzl::qemu {
namespace {

using namespace testing;

// One device on a fake QEMU of its own, for one case of a table.
struct Served {
  FakeFrontEnd fake;
  std::shared_ptr<VsockDevice> device;
  std::mutex mutex;
  std::vector<std::string> failures;  // as the device reported them

  // The one failure reported, once the device has; "" if none comes.
  std::string failure() {
    t::wait_until([&] {
      std::lock_guard lock(mutex);
      return !failures.empty();
    });
    std::lock_guard lock(mutex);
    return failures.size() == 1 ? failures[0] : std::to_string(failures.size()) + " failures";
  }
};

class HostileFrontEndTest : public ::testing::Test {
 protected:
  std::unique_ptr<Served> serve() {
    auto served = std::make_unique<Served>();
    auto device = VsockDevice::start(served->fake.takeDeviceEnd(), kGuestCid, testing::kMemorySize, queue_.queue(),
                                     [s = served.get()](Error why) {
                                       std::lock_guard lock(s->mutex);
                                       s->failures.push_back(why.message());
                                     });
    EXPECT_TRUE(device) << device.error().message();
    if (device) served->device = *device;
    return served;
  }
  void drop(std::unique_ptr<Served>& served) {
    queue_.sync([&] { served->device.reset(); });
    served.reset();
  }

  // A connect on `served` that the guest answers; the connection, or the
  // error ("no request", "no answer" when nothing comes).
  ConnectionResult connectAnswered(Served& served, uint32_t port) {
    auto done = std::make_shared<std::promise<ConnectionResult>>();
    auto result = done->get_future();
    queue_.sync([&] { served.device->connect(port, [done](ConnectionResult r) { done->set_value(std::move(r)); }); });
    auto request = served.fake.receivePacket();
    if (!request) return std::unexpected(Error("no request"));
    served.fake.sendPacket(FakeFrontEnd::header(VsockOp::response, request->header.srcPort, port));
    if (result.wait_for(t::kPatience) != std::future_status::ready) return std::unexpected(Error("no answer"));
    return result.get();
  }
  static std::string outcome(const ConnectionResult& r) { return r ? "connected" : r.error().message(); }

  vzl::testing::QueueThread queue_;
};

common::UniqueFd socketEnd(common::UniqueFd& peer) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  peer = common::UniqueFd(fds[1]);
  EXPECT_EQ(::write(fds[1], "x", 1), 1);  // readable, and stays so
  return common::UniqueFd(fds[0]);
}

// The device reports why a session ended when QEMU is at fault, once; QEMU
// closing its socket as it exits is no fault.
TEST_F(HostileFrontEndTest, OnlyAnEndByQemusFaultIsReported) {
  struct Case {
    const char* name;
    std::function<void(FakeFrontEnd&)> end;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"QEMU exits", [](FakeFrontEnd& f) { f.hangUp(); }, {}},
      {"a request it does not serve (the dirty log)",
       [](FakeFrontEnd& f) { f.sendRaw(6, kVhostVersion, FakeFrontEnd::u64(0), {}); },
       {"vhost-user: request 6: not served"}},
      {"a header of another version",
       [](FakeFrontEnd& f) { f.sendRaw(1, 2, {}, {}); },
       {"vhost-user: a message with flags 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve();
    served->fake.negotiate();
    served->fake.startRings();
    auto connection = connectAnswered(*served, 5000);
    ASSERT_TRUE(connection) << connection.error().message();
    c.end(served->fake);
    // The connections end with the session, after its report was posted.
    EXPECT_TRUE(seesEnd((*connection)->fileDescriptor()));
    queue_.sync([] {});
    std::lock_guard lock(served->mutex);
    EXPECT_EQ(served->failures, c.reported);
    drop(served);
  }
}

// Descriptors of the wrong kind in a ring's kick, call or error place: the
// device refuses each and ends the session, and is idle after; on the way
// it has written nothing into them.
TEST_F(HostileFrontEndTest, DescriptorsThatAreNoEventfdsEndTheSession) {
  enum Slot { kick, call, error };
  struct Case {
    const char* name;
    Slot slot;
    size_t ring;
    std::function<common::UniqueFd(common::UniqueFd& keep)> make;
    const char* why = "not an eventfd";  // empty: taken
  };
  const bool semaphoresShown = hostile::kernelShowsSemaphores();
  const Case cases[] = {
      {"a call descriptor whose reader is gone", call, kTxQueue, [](auto&) { return hostile::brokenPipe(); }},
      {"an error descriptor whose reader is gone", error, kTxQueue, [](auto&) { return hostile::brokenPipe(); }},
      {"a kick that fires every microsecond", kick, kTxQueue, [](auto&) { return hostile::fastTimer(); }},
      // Older kernels cannot tell this one from a plain eventfd: then it is
      // taken, and never read, so it costs nothing.
      {"a kick holding 2^64 - 2 in semaphore mode", kick, kTxQueue, [](auto&) { return hostile::fullSemaphore(); },
       semaphoresShown ? "a semaphore eventfd" : ""},
      {"a call descriptor that is a memfd", call, kRxQueue,
       [](auto&) { return common::UniqueFd(::memfd_create("call", MFD_CLOEXEC)); }},
      {"a kick that is a socket with bytes waiting", kick, kRxQueue, [](auto& keep) { return socketEnd(keep); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve();
    common::UniqueFd keep;
    common::UniqueFd passed = c.make(keep);
    FakeFrontEnd::RingDescriptors& ring = served->fake.passed[c.ring];
    (c.slot == kick ? ring.kick : c.slot == call ? ring.call : ring.error) = passed.get();
    served->fake.negotiate();
    const bool started = served->fake.tryStartRings();
    if (started) {
      // The rings run: make the device push on both rings, and break the
      // transmit ring, which writes its error descriptor.
      served->fake.sendPacket(FakeFrontEnd::header(VsockOp::rw, 1, 4000));
      served->fake.receivePacket();
      served->fake.availIdx(kTxQueue).store(
          static_cast<uint16_t>(served->fake.availIdx(kTxQueue).load() + testing::kRingSize + 1));
      served->fake.kick(kTxQueue);
    }
    const bool refused = *c.why != '\0';
    EXPECT_EQ(!started, refused);
    if (refused) {
      EXPECT_TRUE(served->fake.deviceClosed());
      const char* role[] = {"kick", "call", "error"};
      EXPECT_EQ(served->failure(), "vhost-user: request " + std::to_string(12 + c.slot) + ": the " + role[c.slot] +
                                       " descriptor of ring " + std::to_string(c.ring) + ": " + c.why);
    }
    expectDeviceIdle();
    struct stat st{};
    if (::fstat(passed.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_size, 0) << "written into";
    }
    drop(served);
  }
}

// QEMU shares the eventfds' open files with us and may clear O_NONBLOCK on
// them whenever it likes: a kick that then blocks when read, a call that
// blocks when written because its count is full. Neither stops the device
// serving, and stopping it ends its thread.
TEST_F(HostileFrontEndTest, EventfdsMadeBlockingBehindItsBackDoNotStopIt) {
  struct Case {
    const char* name;
    size_t ring;
    bool isKick;
  };
  const Case cases[] = {
      {"a kick read after its count is taken", kTxQueue, true},
      {"a call whose count is full", kRxQueue, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve();
    common::UniqueFd passed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    (c.isKick ? served->fake.passed[c.ring].kick : served->fake.passed[c.ring].call) = passed.get();
    served->fake.negotiate();
    ASSERT_TRUE(served->fake.tryStartRings());
    // The same open file as the device's copy: its flags are the device's too.
    ASSERT_EQ(::fcntl(passed.get(), F_SETFL, ::fcntl(passed.get(), F_GETFL) & ~O_NONBLOCK), 0);
    const uint64_t count = c.isKick ? 1 : UINT64_MAX - 1;
    ASSERT_EQ(::write(passed.get(), &count, sizeof count), 8);

    // Both kept open: a closed one would send the guest its end first.
    const ConnectionResult first = connectAnswered(*served, 5000);
    const ConnectionResult second = connectAnswered(*served, 5001);
    EXPECT_EQ(outcome(first), "connected");
    EXPECT_EQ(outcome(second), "connected");
    if (!first || !second) {
      // A thread stuck in a read or write: freed, so that the test ends.
      ASSERT_EQ(::fcntl(passed.get(), F_SETFL, ::fcntl(passed.get(), F_GETFL) | O_NONBLOCK), 0);
      uint64_t taken;
      if (c.isKick) {
        ASSERT_EQ(::write(passed.get(), &count, sizeof count), 8);
      } else {
        EXPECT_EQ(::read(passed.get(), &taken, sizeof taken), 8);
      }
    }
    auto stopped = std::async(std::launch::async, [&] { drop(served); });
    EXPECT_EQ(stopped.wait_for(t::kPatience), std::future_status::ready) << "stop() does not return";
  }
}

// The memory table holds the moon's memory and a little of QEMU's own; a
// larger one would take the address space the VM host needs (mapping a
// sparse file costs nothing else), so it ends the session, and QEMU cannot
// try sizes.
TEST_F(HostileFrontEndTest, MemoryTablesLargerThanTheMoonEndTheSession) {
  constexpr uint64_t kPage = 4096;
  constexpr uint64_t kTiB = uint64_t{1} << 40;
  struct Case {
    const char* name;
    size_t regions;
    uint64_t regionSize;
    bool taken;
  };
  const Case cases[] = {
      {"the moon's memory and the margin", 1, testing::kMemorySize + kSharedMemoryMargin, true},
      {"the same in two regions", 2, (testing::kMemorySize + kSharedMemoryMargin) / 2, true},
      {"a page more", 1, testing::kMemorySize + kSharedMemoryMargin + kPage, false},
      {"two regions a page more", 2, (testing::kMemorySize + kSharedMemoryMargin) / 2 + kPage, false},
      {"seven regions of 16 TiB", 7, 16 * kTiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve();
    served->fake.negotiate();
    common::UniqueFd file = hostile::sparseMemory(c.regionSize);
    const auto table = hostile::memoryTable(c.regions, c.regionSize, testing::kGuestBase, testing::kUserBase);
    served->fake.send(VhostRequest::setMemTable, table, std::vector<int>(c.regions, file.get()),
                      kVhostVersion | kVhostFlagNeedReply);
    auto status = served->fake.reply();
    if (c.taken) {
      ASSERT_TRUE(status);
      EXPECT_EQ(common::load_le64(status->payload.data()), 0u);
    } else {
      EXPECT_FALSE(status) << "answered " << (status ? common::load_le64(status->payload.data()) : 0);
      EXPECT_TRUE(served->fake.deviceClosed());
      EXPECT_EQ(served->failure(), "vhost-user: request 5: guest memory: the regions hold more than " +
                                       std::to_string(testing::kMemorySize + kSharedMemoryMargin) + " bytes");
    }
    drop(served);
  }
}

}  // namespace
}  // namespace verdanook::vzl::qemu
