/*
 * Tests the configuration checks. A table of single changes to a minimal valid configuration must
 * each pass or fail with one exact message. Disk attachments are tried by path and by "/dev/fd/N",
 * including a renamed image. The translation share's availability is checked for each form of
 * VZL_ROSETTA_SHARE. Every table runs its rows in order through the public make(), availability()
 * or validate() calls.
 */
#include "vm-host/vzl/configuration.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace verdanook::vzl {
namespace {

using verdanook::testing::TempDir;

// The smallest configuration validate() accepts: a boot loader with a kernel, plus both lower
// bounds. The paths are never opened.
VirtualMachineConfiguration minimal() {
  VirtualMachineConfiguration c;
  c.bootLoader = LinuxBootLoader{"/k", "/i", "console=hvc0"};
  c.cpuCount = VirtualMachineConfiguration::minimumAllowedCPUCount();
  c.memorySize = VirtualMachineConfiguration::minimumAllowedMemorySize();
  return c;
}

TEST(VirtualMachineConfiguration, ValidateFindsTheFirstFault) {
  using C = VirtualMachineConfiguration;
  // Each row changes its own fresh copy of minimal(), so no row's change leaks into the next.
  const struct {
    const char* name;
    std::function<void(C&)> change;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"minimal", [](C&) {}, nullptr},
      {"bounds inclusive",
       [](C& c) {
         c.cpuCount = C::maximumAllowedCPUCount();
         c.memorySize = C::maximumAllowedMemorySize();
       },
       nullptr},
      {"no boot loader", [](C& c) { c.bootLoader.reset(); }, "A boot loader must be set."},
      {"CPU below", [](C& c) { c.cpuCount = C::minimumAllowedCPUCount() - 1; },
       "The number of CPUs is outside the allowed range."},
      {"CPU above, memory too",
       [](C& c) {
         // Both CPU count and memory are wrong, and the CPU message is expected, which pins the
         // check order.
         c.cpuCount = C::maximumAllowedCPUCount() + 1;
         c.memorySize = 0;
       },
       "The number of CPUs is outside the allowed range."},
      {"memory below", [](C& c) { c.memorySize = C::minimumAllowedMemorySize() - 1; },
       "The memory size is outside the allowed range."},
      {"memory above", [](C& c) { c.memorySize = C::maximumAllowedMemorySize() + 1; },
       "The memory size is outside the allowed range."},
      {"two socket devices", [](C& c) { c.socketDevices.resize(2); },
       "A virtual machine has at most one socket device."},
      {"network without attachment", [](C& c) { c.networkDevices.emplace_back(); },
       "A network device has no attachment."},
      {"serial without attachment", [](C& c) { c.serialPorts.emplace_back(); }, "A serial port has no attachment."},
      {"storage without attachment", [](C& c) { c.storageDevices.emplace_back(); },
       "A storage device has no attachment."},
      {"empty tag",
       [](C& c) { c.directorySharingDevices.push_back({"", std::make_shared<LinuxRosettaDirectoryShare>("/")}); },
       "Invalid file system tag: a tag is 1 to 36 bytes long."},
      {"37-byte tag",
       [](C& c) {
         // 37 bytes is one past the limit.
         c.directorySharingDevices.push_back({std::string(37, 't'), std::make_shared<LinuxRosettaDirectoryShare>("/")});
       },
       "Invalid file system tag: a tag is 1 to 36 bytes long."},
      {"repeated tag",
       [](C& c) {
         auto share = std::make_shared<LinuxRosettaDirectoryShare>("/");
         // The same share is used in both rows, so the only fault left is the repeated tag.
         c.directorySharingDevices.push_back({"rosetta", share});
         c.directorySharingDevices.push_back({"rosetta", share});
       },
       "Two file system devices share the tag \"rosetta\"."},
  };
  for (const auto& c : cases) {
    C config = minimal();
    c.change(config);
    auto result = config.validate();
    if (c.error == nullptr) {
      // The text after << is evaluated only when the expectation fails, so error() is read only
      // when there is an error.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      // ASSERT ends the test on a wrong success, so the error() below is read only on a failed
      // result.
      ASSERT_FALSE(result) << c.name;
      // Tag errors come unprefixed from validateTag; every other message carries validate()'s
      // prefix.
      const std::string prefix =
          std::string(c.error).starts_with("Invalid file") ? "" : "Invalid virtual machine configuration. ";
      EXPECT_EQ(result.error().message(), prefix + c.error) << c.name;
    }
  }
}

TEST(DiskImageStorageDeviceAttachment, DevFdNamesTheDescriptorItselfNotThePath) {
  TempDir dir;
  verdanook::testing::write_file(dir / "disk.img", "data");
  // The test owns this descriptor and the attachment only borrows it.
  common::UniqueFd fd(::open((dir / "disk.img").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const std::string url = "/dev/fd/" + std::to_string(fd.get());
  auto attachment = DiskImageStorageDeviceAttachment::make(url, false, DiskImageCachingMode::uncached,
                                                           DiskImageSynchronizationMode::full);
  ASSERT_TRUE(attachment) << attachment.error().message();
  // The same number comes back, so the descriptor was used as it is and not reopened by path.
  EXPECT_EQ((*attachment)->fileDescriptor(), fd.get());
  EXPECT_EQ((*attachment)->url(), url);
  EXPECT_FALSE((*attachment)->isReadOnly());
  EXPECT_EQ((*attachment)->cachingMode(), DiskImageCachingMode::uncached);
  EXPECT_EQ((*attachment)->synchronizationMode(), DiskImageSynchronizationMode::full);
  // Renamed away, the image is still the one attached.
  ASSERT_EQ(::rename((dir / "disk.img").c_str(), (dir / "moved.img").c_str()), 0);
  char buffer[4];
  // Reading 4 bytes from offset 0 after the rename shows the attachment still reaches the original
  // file through its descriptor.
  EXPECT_EQ(::pread((*attachment)->fileDescriptor(), buffer, 4, 0), 4);
  // Drops the attachment, after which the borrowed descriptor must still be open.
  attachment->reset();
  EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1) << "the borrowed descriptor stays open";
}

TEST(DiskImageStorageDeviceAttachment, RefusesWhatItCannotUse) {
  TempDir dir;
  verdanook::testing::write_file(dir / "disk.img", "data");
  common::UniqueFd readOnly(::open((dir / "disk.img").c_str(), O_RDONLY | O_CLOEXEC));
  common::UniqueFd closed(::open((dir / "disk.img").c_str(), O_RDONLY | O_CLOEXEC));
  // Keeps the number of a descriptor that was open and is then closed, for the case where F_GETFL
  // must fail.
  const int closedNumber = closed.get();
  closed.reset();
  const struct {
    std::string url;
    bool readOnlyAttachment;
    bool ok;
  } cases[] = {
      {dir / "disk.img", false, true},
      {dir / "disk.img", true, true},
      {dir / "missing.img", false, false},
      {dir.path(), true, false},  // a directory
      {"/dev/fd/" + std::to_string(readOnly.get()), true, true},
      {"/dev/fd/" + std::to_string(readOnly.get()), false, false},
      {"/dev/fd/" + std::to_string(closedNumber), true, false},
      {"", true, false},
      {std::string("/tmp\0x", 6), true, false},
  };
  // Only success or failure is checked here, not which errno is returned.
  for (const auto& c : cases) {
    auto attachment = DiskImageStorageDeviceAttachment::make(
        c.url, c.readOnlyAttachment, DiskImageCachingMode::automatic, DiskImageSynchronizationMode::fsync);
    EXPECT_EQ(attachment.has_value(), c.ok) << c.url;
  }
}

TEST(LinuxRosettaDirectoryShare, AvailableOnlyWhereAHostDirectoryIsNamed) {
  using Availability = LinuxRosettaDirectoryShare::Availability;
  TempDir dir;
  verdanook::testing::write_file(dir / "file", "");
  const struct {
    // A nullopt row unsets the variable rather than setting it empty.
    std::optional<std::string> value;  // VZL_ROSETTA_SHARE, unset when nullopt
    Availability expected;
  } cases[] = {
      {std::nullopt, Availability::notSupported},
      {"relative", Availability::notSupported},
      {"/nonexistent-vzl-share", Availability::notInstalled},
      {dir / "file", Availability::notInstalled},
      {dir.path(), Availability::installed},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VZL_ROSETTA_SHARE", c.value->c_str(), 1);
    } else {
      ::unsetenv("VZL_ROSETTA_SHARE");
    }
    const std::string shown = c.value.value_or("(unset)");
    EXPECT_EQ(LinuxRosettaDirectoryShare::availability(), c.expected) << shown;
    auto share = LinuxRosettaDirectoryShare::make();
    // make() must succeed exactly when availability() is installed.
    ASSERT_EQ(share.has_value(), c.expected == Availability::installed) << shown;
    if (share) {
      // hostPath is the variable's value exactly as given.
      EXPECT_EQ((*share)->hostPath(), *c.value);
    }
  }
  ::unsetenv("VZL_ROSETTA_SHARE");
}

}  // namespace
}  // namespace verdanook::vzl
