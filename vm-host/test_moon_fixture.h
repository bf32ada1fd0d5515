// A running machine on the fake backend, with its main queue on a thread of
// its own, for the bridges' tests; and guest ports whose connections the
// test picks up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/fake/fake_backend.h"
#include "vm-host/vzl/test_queue.h"
#include "vm-host/vzl/virtual_machine.h"

namespace verdanook::vm_host::testing {

// Descriptors handed over from the main queue to the test's thread.
class FdQueue {
 public:
  void push(common::UniqueFd fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(std::move(fd));
    ready_.notify_all();
  }
  // The next one, or an invalid descriptor after `limit`.
  common::UniqueFd pop(std::chrono::milliseconds limit = verdanook::testing::kPatience) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return !fds_.empty(); })) return common::UniqueFd();
    common::UniqueFd fd = std::move(fds_.front());
    fds_.pop_front();
    return fd;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<common::UniqueFd> fds_;
};

class FakeMoon {
 public:
  FakeMoon() {
    vzl::VirtualMachineConfiguration c;
    c.bootLoader = vzl::LinuxBootLoader{"/k", "/i", ""};
    c.memorySize = vzl::VirtualMachineConfiguration::minimumAllowedMemorySize();
    c.socketDevices.emplace_back();
    machine = q.sync([&] { return vzl::VirtualMachine::make(c, q.queue(), backend); });
    fake = backend->lastMachine();
  }
  ~FakeMoon() {
    q.sync([&] {
      machine.reset();
      return 0;
    });
  }

  bool start() {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    q.sync([&] {
      machine->start([done](vzl::Result<void> r) { done->set_value(r.has_value()); });
      return 0;
    });
    return result.wait_for(verdanook::testing::kPatience) == std::future_status::ready && result.get();
  }

  vzl::VirtioSocketDevice& device() { return *machine->socketDevices().at(0)->asVirtio(); }

  // Serves guest `port`: the guest's end of each host connection goes to
  // guest_ends.
  void serve(uint32_t port) {
    auto sink = guest_ends;
    fake->serveGuestPort(port, [sink](common::UniqueFd guest, uint32_t) { sink->push(std::move(guest)); });
  }

  // A guest program connects to host `port`: its end, or nullopt when refused.
  std::optional<common::UniqueFd> connect_from_guest(uint32_t port) {
    auto done = std::make_shared<std::promise<std::optional<common::UniqueFd>>>();
    auto result = done->get_future();
    fake->connectFromGuest(port, [done](std::optional<common::UniqueFd> end) { done->set_value(std::move(end)); });
    if (result.wait_for(verdanook::testing::kPatience) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  vzl::testing::QueueThread q;
  std::shared_ptr<vzl::fake::FakeBackend> backend = std::make_shared<vzl::fake::FakeBackend>();
  std::shared_ptr<vzl::VirtualMachine> machine;
  std::shared_ptr<vzl::fake::FakeMachine> fake;
  std::shared_ptr<FdQueue> guest_ends = std::make_shared<FdQueue>();
};

// Stops a control or egress proxy and waits until each of its bridges has
// removed itself, then lets go of it. Bridges report their end on the main
// queue, which must therefore outlive them.
template <class Proxy>
void stop_and_drain(vzl::testing::QueueThread& q, std::shared_ptr<Proxy>& proxy) {
  if (!proxy) return;
  q.sync([&] {
    proxy->stop();
    return 0;
  });
  EXPECT_TRUE(verdanook::testing::wait_until([&] { return q.sync([&] { return proxy->connection_count(); }) == 0; }));
  q.sync([&] {
    proxy.reset();
    return 0;
  });
}

}  // namespace verdanook::vm_host::testing
