#include "vm-host/vzl/qemu/qemu_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "common/os_error.h"
#include "tests/support/guest_vm.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/qemu/accelerator.h"
#include "vm-host/vzl/qemu/qemu_arguments.h"
#include "vm-host/vzl/test_queue.h"
#include "vm-host/vzl/virtual_machine.h"

namespace verdanook::vzl::qemu {
namespace {

namespace t = verdanook::testing;

bool haveQemu() { return t::run_command({std::string(kQemuProgram), "--version"}).status == 0; }

class QemuMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveQemu()) GTEST_SKIP() << kQemuProgram << " cannot be run";
    // These kernels are no probe of KVM: a broken one would settle the
    // host's verdict for its whole boot.
    ::setenv(std::string(kAcceleratorVariable).c_str(), "tcg", 1);
    // A kernel QEMU refuses as it loads it, before the guest could run.
    t::write_file(dir_ / "zeros", std::string(4096, '\0'));
    t::write_file(dir_ / "initramfs", "only opened");
  }

  VirtualMachineConfiguration configuration(std::string kernel) {
    VirtualMachineConfiguration c;
    c.bootLoader = LinuxBootLoader{std::move(kernel), dir_ / "initramfs", "console=hvc0"};
    c.memorySize = VirtualMachineConfiguration::minimumAllowedMemorySize();
    c.socketDevices.emplace_back();
    return c;
  }

  // Starts a machine and returns the start's outcome ("ok" or the error).
  std::string start(std::shared_ptr<VirtualMachine>& machine, VirtualMachineConfiguration c) {
    std::promise<std::string> done;
    queue_.sync([&] {
      machine = VirtualMachine::make(std::move(c), queue_.queue(), std::make_shared<QemuBackend>());
      machine->start([&](Result<void> r) { done.set_value(r ? "ok" : r.error().message()); });
    });
    return done.get_future().get();
  }

  void drop(std::shared_ptr<VirtualMachine>& machine) {
    queue_.sync([&] { machine.reset(); });
  }

  t::TempDir dir_;
  testing::QueueThread queue_;
};

TEST_F(QemuMachineTest, StartFailuresSayWhy) {
  ASSERT_EQ(::symlink((dir_ / "zeros").c_str(), (dir_ / "link").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases{
      {dir_ / "absent", "cannot open the kernel: " + common::os_error_text(ENOENT)},
      // What was checked is what boots: a link is not followed.
      {dir_ / "link", "cannot open the kernel: " + common::os_error_text(ELOOP)},
      // QEMU's own last words.
      {dir_ / "zeros", "qemu: linux kernel too old to load a ram disk"},
  };
  for (const auto& [kernel, error] : cases) {
    std::shared_ptr<VirtualMachine> machine;
    EXPECT_EQ(start(machine, configuration(kernel)), error) << kernel;
    EXPECT_EQ(queue_.sync([&] { return machine->state(); }), VirtualMachineState::error);
    drop(machine);
  }
}

// A machine whose QEMU never ran has no guest to connect to.
TEST_F(QemuMachineTest, ConnectsFailWithoutARunningGuest) {
  std::shared_ptr<VirtualMachine> machine;
  ASSERT_NE(start(machine, configuration(dir_ / "absent")), "ok");
  std::promise<std::string> connected;
  queue_.sync([&] {
    auto* device = machine->socketDevices().front()->asVirtio();
    device->connectToPort(5000, [&](Result<std::shared_ptr<VirtioSocketConnection>> r) {
      connected.set_value(r ? "connected" : r.error().message());
    });
  });
  EXPECT_EQ(connected.get_future().get(), "The virtual machine is not running.");
  drop(machine);
}

// A started machine that goes away takes its QEMU along at once: the disk
// is free when the machine is gone.
TEST_F(QemuMachineTest, AMachineGoingAwayEndsItsQemu) {
  auto image = t::guest_vm::test_image();
  if (!image) GTEST_SKIP() << image.error();
  t::write_file(dir_ / "disk.img", std::string(1 << 20, '\0'));
  auto c = configuration(image->kernel);
  c.bootLoader->initialRamdiskURL = image->initramfs;
  common::UniqueFd lease(::open((dir_ / "disk.img").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lease);
  ASSERT_EQ(::flock(lease.get(), LOCK_EX | LOCK_NB), 0);
  auto disk =
      DiskImageStorageDeviceAttachment::make("/dev/fd/" + std::to_string(lease.get()), false,
                                             DiskImageCachingMode::automatic, DiskImageSynchronizationMode::full);
  ASSERT_TRUE(disk);
  c.storageDevices.push_back({*disk});
  std::shared_ptr<VirtualMachine> machine;
  ASSERT_EQ(start(machine, c), "ok");
  lease.reset();  // QEMU's copies alone hold the lock now
  EXPECT_NE(t::run_command({"flock", "-n", dir_ / "disk.img", "true"}).status, 0);
  drop(machine);
  EXPECT_EQ(t::run_command({"flock", "-n", dir_ / "disk.img", "true"}).status, 0);
}

}  // namespace
}  // namespace verdanook::vzl::qemu
