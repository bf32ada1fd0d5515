// The vsock device on the fake front-end, for its tests: a device served
// on a queue of its own, with helpers to connect, listen, and play the
// guest's side of a byte stream. Test code only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "common/sha256.h"
#include "common/socket_io.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/qemu/test_front_end.h"
#include "vm-host/vzl/qemu/vsock_device.h"
#include "vm-host/vzl/test_queue.h"

namespace verdanook::vzl::qemu::testing {

using namespace std::chrono_literals;
using ConnectionResult = Result<std::shared_ptr<VirtioSocketConnection>>;
namespace t = verdanook::testing;

inline std::string refusal(uint32_t port, int error) {
  return "cannot connect to the guest's port " + std::to_string(port) + ": " + common::os_error_text(error);
}

// CPU ticks the device's thread has used (its name is "vz-vsock").
inline long deviceThreadTicks() {
  long total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent* e = ::readdir(tasks)) {
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    if (e->d_name[0] == '.' || t::read_file(dir + "/comm") != "vz-vsock\n") continue;
    const std::vector<std::string> fields = t::stat_fields(t::read_file(dir + "/stat"));
    if (fields.size() >= 13) total += std::stol(fields[11]) + std::stol(fields[12]);
  }
  ::closedir(tasks);
  return total;
}

// The device's thread stays idle for a while: it does not spin.
inline void expectDeviceIdle() {
  const long before = deviceThreadTicks();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(deviceThreadTicks() - before, 5) << "the device's thread spins";
}

// Reads `fd` until its end (or the patience runs out); what it read.
inline std::string readToEnd(int fd) {
  std::string all;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(t::kPatience).count())) != 1) return all + "<stuck>";
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<size_t>(n));
  }
}

// Exactly `size` bytes from `fd`, or what came before the patience ran out.
inline std::string readSome(int fd, size_t size) {
  std::string got;
  while (got.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(t::kPatience).count())) != 1) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

inline bool seesEnd(int fd) {
  const std::string rest = readToEnd(fd);
  return rest.find("<stuck>") == std::string::npos;
}

// Keeps a main queue busy from its making until release() or its end, so
// that what the device posts waits there.
class BusyQueue {
 public:
  explicit BusyQueue(dispatch::MainQueue& queue) {
    queue.post([held = held_.get_future().share()] { held.wait(); });
  }
  ~BusyQueue() { release(); }
  BusyQueue(const BusyQueue&) = delete;
  BusyQueue& operator=(const BusyQueue&) = delete;
  void release() {
    if (!released_) held_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> held_;
  bool released_ = false;
};

class VsockDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device =
        VsockDevice::start(fake_.takeDeviceEnd(), kGuestCid, testing::kMemorySize, queue_.queue(), [this](Error why) {
          std::lock_guard lock(mutex_);
          failures_.push_back(why.message());
        });
    ASSERT_TRUE(device) << device.error().message();
    device_ = *device;
  }
  void TearDown() override {
    queue_.sync([&] { device_.reset(); });
  }

  void ready(bool splitRx = true) {
    fake_.negotiate();
    fake_.startRings(splitRx);
  }

  std::future<ConnectionResult> connect(uint32_t port) {
    auto done = std::make_shared<std::promise<ConnectionResult>>();
    auto result = done->get_future();
    queue_.sync([&] { device_->connect(port, [done](ConnectionResult r) { done->set_value(std::move(r)); }); });
    return result;
  }

  void expectIdle() { expectDeviceIdle(); }

  // How a connect ends: its error's text, or "connected" (or "no answer").
  static std::string outcome(std::future<ConnectionResult>& result) {
    if (result.wait_for(t::kPatience) != std::future_status::ready) return "no answer";
    auto r = result.get();
    return r ? "connected" : r.error().message();
  }

  // A connect the guest answers with `answer`; the REQUEST it saw.
  std::pair<ConnectionResult, VsockHeader> connectAnswered(uint32_t port, VsockOp answer) {
    auto result = connect(port);
    auto request = fake_.receivePacket();
    if (!request) return {std::unexpected(Error("no request")), {}};
    fake_.sendPacket(FakeFrontEnd::header(answer, request->header.srcPort, port));
    if (result.wait_for(t::kPatience) != std::future_status::ready) return {std::unexpected(Error("no answer")), {}};
    return {result.get(), request->header};
  }

  // Listens on `port`, answering `accept`; the connections offered land in offered_.
  void listen(uint32_t port, bool accept) {
    queue_.sync([&] {
      device_->listen(port, [this, accept](std::shared_ptr<VirtioSocketConnection> c) {
        std::lock_guard lock(mutex_);
        offered_.push_back(std::move(c));
        return accept;
      });
    });
  }
  // Why the session ended by QEMU's fault, as the device reported it.
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  std::shared_ptr<VirtioSocketConnection> offered(size_t i) {
    std::lock_guard lock(mutex_);
    return i < offered_.size() ? offered_[i] : nullptr;
  }

  // A guest connection from `guestPort` to listened `hostPort`, accepted.
  std::shared_ptr<VirtioSocketConnection> guestConnects(uint32_t hostPort, uint32_t guestPort) {
    const size_t before = [&] {
      std::lock_guard lock(mutex_);
      return offered_.size();
    }();
    fake_.sendPacket(FakeFrontEnd::header(VsockOp::request, hostPort, guestPort));
    auto answer = fake_.receivePacket();
    if (!answer || answer->header.op != static_cast<uint16_t>(VsockOp::response)) return nullptr;
    return offered(before);
  }

  // The next packet, expected to be `op` between `hostPort` and `guestPort`.
  void expectPacket(VsockOp op, uint32_t hostPort, uint32_t guestPort, uint32_t flags = 0) {
    auto p = fake_.receivePacket();
    ASSERT_TRUE(p) << "no packet";
    EXPECT_EQ(p->header.op, static_cast<uint16_t>(op));
    EXPECT_EQ(p->header.srcPort, hostPort);
    EXPECT_EQ(p->header.dstPort, guestPort);
    EXPECT_EQ(p->header.flags, flags);
  }

  // The SHUTDOWN(both) a closed host end brings. A device that read the
  // end of the host's bytes before it saw the close has said SHUTDOWN(send)
  // first.
  void expectClosed(uint32_t hostPort, uint32_t guestPort) {
    auto p = fake_.receivePacket();
    ASSERT_TRUE(p) << "no packet";
    if (p->header.op == static_cast<uint16_t>(VsockOp::shutdown) && p->header.flags == kShutdownSend) {
      p = fake_.receivePacket();
      ASSERT_TRUE(p) << "no packet";
    }
    EXPECT_EQ(p->header.op, static_cast<uint16_t>(VsockOp::shutdown));
    EXPECT_EQ(p->header.flags, kShutdownBoth);
    EXPECT_EQ(p->header.srcPort, hostPort);
    EXPECT_EQ(p->header.dstPort, guestPort);
  }

  vzl::testing::QueueThread queue_;
  FakeFrontEnd fake_;
  std::shared_ptr<VsockDevice> device_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<VirtioSocketConnection>> offered_;
  std::vector<std::string> failures_;
};

// The guest's side of a byte stream over the fake rings, with credit both
// ways: it sends what the device's credit allows, and tells the device what
// it has consumed once a quarter of its own buffer is.
struct GuestStream {
  uint32_t hostPort = 0, guestPort = 0;
  std::string toSend;
  size_t sent = 0;
  bool shutSent = false;
  uint32_t peerBufAlloc = 0, peerFwdCnt = 0;  // the device's
  uint32_t consumed = 0, advertised = 0;      // ours
  common::Sha256 received;
  size_t receivedBytes = 0;
  bool hostDone = false;
  bool reset = false;

  uint32_t credit() const { return peerBufAlloc - static_cast<uint32_t>(sent - peerFwdCnt); }

  // One step: send what credit allows, then take one packet. False once
  // both directions have ended (or the connection was reset).
  bool step(FakeFrontEnd& fake, size_t chunk) {
    while (sent < toSend.size() && credit() > 0) {
      const size_t n = std::min<size_t>({chunk, credit(), toSend.size() - sent});
      fake.sendPacket(FakeFrontEnd::header(VsockOp::rw, hostPort, guestPort, consumed),
                      std::span(reinterpret_cast<const uint8_t*>(toSend.data() + sent), n));
      sent += n;
    }
    if (sent == toSend.size() && !shutSent) {
      VsockHeader h = FakeFrontEnd::header(VsockOp::shutdown, hostPort, guestPort, consumed);
      h.flags = kShutdownSend;
      fake.sendPacket(h);
      shutSent = true;
    }
    if (hostDone && shutSent) return false;
    auto p = fake.receivePacket(shutSent ? t::kPatience : std::chrono::milliseconds(200));
    if (!p) return !shutSent;
    const VsockHeader& h = p->header;
    if (h.srcPort != hostPort || h.dstPort != guestPort) return true;
    peerBufAlloc = h.bufAlloc;
    peerFwdCnt = h.fwdCnt;
    switch (static_cast<VsockOp>(h.op)) {
      case VsockOp::rw:
        received.update(p->payload.data(), p->payload.size());
        receivedBytes += p->payload.size();
        consumed += static_cast<uint32_t>(p->payload.size());
        if (consumed - advertised >= testing::kGuestBufAlloc / 4) {
          fake.sendPacket(FakeFrontEnd::header(VsockOp::creditUpdate, hostPort, guestPort, consumed));
          advertised = consumed;
        }
        break;
      case VsockOp::shutdown: hostDone = (h.flags & kShutdownSend) != 0; break;
      case VsockOp::rst: reset = true; return false;
      default: break;
    }
    return !(hostDone && shutSent);
  }
};

// Runs `guest` to its end while the host end `fd` writes `fromHost`,
// half-closes and reads all the guest sends; what the host read.
inline std::string exchange(FakeFrontEnd& fake, GuestStream& guest, int fd, const std::string& fromHost, size_t chunk) {
  std::thread writer([&] {
    (void)common::send_all(fd, fromHost);
    ::shutdown(fd, SHUT_WR);
  });
  auto hostReceived = std::async(std::launch::async, [fd] { return readToEnd(fd); });
  const auto deadline = std::chrono::steady_clock::now() + 4 * t::kPatience;
  while (guest.step(fake, chunk) && std::chrono::steady_clock::now() < deadline) {
  }
  writer.join();
  return hostReceived.get();
}

inline std::string pattern(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

}  // namespace verdanook::vzl::qemu::testing
