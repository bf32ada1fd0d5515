/*
 * Builds machine configurations from a small kernel and initramfs in a temporary directory, then
 * checks each device group. It covers the minimal machine, the network with and without its
 * bridge, a leased disk, Rosetta depending on VZL_ROSETTA_SHARE, and that moon validation runs
 * first.
 */
#include "vm-host/machine_configuration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/support/testing.h"

namespace verdanook::vm_host {
namespace {

namespace t = verdanook::testing;

class MachineConfigurationTest : public ::testing::Test {
 protected:
  // Each test starts from 2 CPUs, 512 MiB and the command line "console=hvc0". These values pass
  // validation on their own.
  void SetUp() override {
    t::write_file(dir_ / "kernel", "k");
    t::write_file(dir_ / "initramfs", "i");
    config_.kernel = dir_ / "kernel";
    config_.initramfs = dir_ / "initramfs";
    config_.command_line = "console=hvc0";
    config_.cpus = 2;
    config_.memory_mib = 512;
  }
  // Unsetting the variable keeps a share set by the Rosetta test from reaching the next test.
  void TearDown() override { ::unsetenv("VZL_ROSETTA_SHARE"); }

  t::TempDir dir_;
  ZuziConfiguration config_;
};

TEST_F(MachineConfigurationTest, AMinimalMoonGetsTheFixedDevicesAndTheConsole) {
  auto machine = make_virtual_machine_configuration(config_, nullptr, nullptr);
  ASSERT_TRUE(machine) << machine.error().message();
  EXPECT_EQ(machine->bootLoader->kernelURL, config_.kernel);
  EXPECT_EQ(machine->bootLoader->initialRamdiskURL, config_.initramfs);
  EXPECT_EQ(machine->bootLoader->commandLine, "console=hvc0");
  EXPECT_EQ(machine->cpuCount, 2u);
  // 512 << 20 equals 512 × 1 MiB.
  EXPECT_EQ(machine->memorySize, 512u << 20);
  EXPECT_EQ(machine->entropyDevices.size(), 1u);
  EXPECT_EQ(machine->memoryBalloonDevices.size(), 1u);
  EXPECT_EQ(machine->socketDevices.size(), 1u);
  EXPECT_TRUE(machine->networkDevices.empty());
  EXPECT_TRUE(machine->storageDevices.empty());
  EXPECT_TRUE(machine->directorySharingDevices.empty());
  ASSERT_EQ(machine->serialPorts.size(), 1u);
  // Descriptor 0 is standard input and 1 is standard output, on the one console port.
  EXPECT_EQ(machine->serialPorts[0].attachment->fileHandleForReading, 0);
  EXPECT_EQ(machine->serialPorts[0].attachment->fileHandleForWriting, 1);
}

TEST_F(MachineConfigurationTest, TheNetworkNeedsItsBridgeAndCarriesTheMacAndAddress) {
  config_.network = ZuziNetwork{"/run/link.sock", "02:86:A4:27:75:7a", "fd56:6572:6461:6e6f::1"};
  auto missing = make_virtual_machine_configuration(config_, nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNetworkBridgeMissing);
  auto bridge = NetworkBridge::create(dir_ / "link.sock");
  ASSERT_TRUE(bridge);
  auto machine = make_virtual_machine_configuration(config_, nullptr, bridge->get());
  ASSERT_TRUE(machine) << machine.error().message();
  ASSERT_EQ(machine->networkDevices.size(), 1u);
  // The parsed MAC comes back in lowercase whatever case was configured.
  EXPECT_EQ(machine->networkDevices[0].macAddress->string(), "02:86:a4:27:75:7a");
  EXPECT_EQ(machine->networkDevices[0].attachment->fileDescriptor, (*bridge)->file_handle());
  // With a network, the command line gains "verdanook.address=" followed by the configured
  // address.
  EXPECT_EQ(machine->bootLoader->commandLine, "console=hvc0 verdanook.address=fd56:6572:6461:6e6f::1");
}

TEST_F(MachineConfigurationTest, TheLeasedDiskIsItsOwnDescriptorUncachedWithFullSync) {
  auto image = dir_ / "disk.img";
  t::write_file(image, "");
  // The image is 1 MiB, and below it gets kBtrfsMagic's 8 bytes at kBtrfsMagicOffset before the
  // lease is taken.
  ASSERT_EQ(::truncate(image.c_str(), 1 << 20), 0);
  {
    common::UniqueFd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), kBtrfsMagic.data(), kBtrfsMagic.size(), kBtrfsMagicOffset), 8);
  }
  auto lease = DataDiskLease::take(image);
  ASSERT_TRUE(lease);
  config_.data_disk = image;
  auto machine = make_virtual_machine_configuration(config_, &*lease, nullptr);
  ASSERT_TRUE(machine) << machine.error().message();
  ASSERT_EQ(machine->storageDevices.size(), 1u);
  const auto& disk = *machine->storageDevices[0].attachment;
  EXPECT_EQ(disk.url(), "/dev/fd/" + std::to_string(lease->descriptor()));
  // The attachment's descriptor is the lease's own descriptor, not a fresh open of the image.
  EXPECT_EQ(disk.fileDescriptor(), lease->descriptor());
  EXPECT_FALSE(disk.isReadOnly());
  EXPECT_EQ(disk.cachingMode(), vzl::DiskImageCachingMode::uncached);
  EXPECT_EQ(disk.synchronizationMode(), vzl::DiskImageSynchronizationMode::full);
}

TEST_F(MachineConfigurationTest, RosettaOnlyWhenInstalled) {
  config_.rosetta = true;
  ::unsetenv("VZL_ROSETTA_SHARE");
  auto refused = make_virtual_machine_configuration(config_, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRosettaNotInstalled);
  t::make_dirs(dir_ / "rosetta");
  ::setenv("VZL_ROSETTA_SHARE", (dir_ / "rosetta").c_str(), 1);
  auto machine = make_virtual_machine_configuration(config_, nullptr, nullptr);
  ASSERT_TRUE(machine) << machine.error().message();
  ASSERT_EQ(machine->directorySharingDevices.size(), 1u);
  EXPECT_EQ(machine->directorySharingDevices[0].tag, "rosetta");
  EXPECT_EQ(machine->directorySharingDevices[0].share->hostPath(), dir_ / "rosetta");
}

TEST_F(MachineConfigurationTest, TheMoonConfigurationIsValidatedAgainFirst) {
  config_.cpus = 0;
  // Rosetta is not available here, so only the CPU check failing first explains the expected
  // message.
  config_.rosetta = true;  // would fail later
  auto machine = make_virtual_machine_configuration(config_, nullptr, nullptr);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().message(), kCpuCountOutOfRange);
}

}  // namespace
}  // namespace verdanook::vm_host
