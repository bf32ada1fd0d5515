// What the tests that boot the QEMU test guest through verdanook-vz share:
// the run on the qemu backend with its console read line by line, a fixture
// with the guest image (skipping with the image's reason where it cannot be
// built), its configuration and data disk, and the VM host's QEMU process.
// A boot under emulation on a loaded machine takes tens of seconds, so
// every wait is bounded by minutes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "common/file_read.h"
#include "common/test_guest.h"
#include "tests/support/guest_vm.h"
#include "tests/support/testing.h"
#include "vm-host/vz_run.h"

namespace verdanook::vm_host::testing {

// A boot, a command on the console, a power-off: minutes under emulation.
inline constexpr auto kBootPatience = std::chrono::minutes(6);
inline constexpr auto kBootPatienceMs = std::chrono::duration_cast<std::chrono::milliseconds>(kBootPatience);

// One verdanook-vz run on the qemu backend, its standard streams on pipes.
class QemuRun : public VzRun {
 public:
  explicit QemuRun(const std::string& configuration) : VzRun({configuration}, {"VZL_BACKEND=qemu"}) {}

  // The rest of the first console line that starts with `prefix`, once the
  // guest has written it whole (without its line end); nullopt after the
  // patience.
  std::optional<std::string> says(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kBootPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string& seen = console();
      const size_t at = seen.find(prefix);
      if (at == std::string::npos) {
        saw_console(prefix, deadline - std::chrono::steady_clock::now());
        continue;
      }
      if (size_t end = seen.find('\n', at); end != std::string::npos) {
        std::string rest = seen.substr(at + prefix.size(), end - at - prefix.size());
        while (!rest.empty() && rest.back() == '\r') rest.pop_back();
        return rest;
      }
      saw_console("\x01(reads on)", std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }
};

// The test guest's image and a private directory for the moon's files.
class QemuMoonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto image = verdanook::testing::guest_vm::test_image();
    if (!image) GTEST_SKIP() << image.error();
    image_ = *image;
  }

  // A disk with btrfs's magic where btrfs keeps it, and nothing else.
  std::string make_disk() {
    const std::string path = dir_ / "disk.img";
    std::string bytes(1 << 20, '\0');
    std::memcpy(bytes.data() + 65600, "_BHRfS_M", 8);
    verdanook::testing::write_file(path, bytes);
    return path;
  }

  // The moon's configuration with the test guest's marker; `extra` holds
  // more keys, each with its leading comma.
  std::string write_config(std::string_view extra) {
    const std::string json = "{\"kernel\":\"" + image_.kernel + "\",\"initramfs\":\"" + image_.initramfs +
                             "\",\"commandLine\":\"console=hvc0 quiet " + std::string(common::test_guest::kMarker) +
                             "\",\"cpus\":2,\"memoryMiB\":256,\"rosetta\":false" + std::string(extra) + "}";
    verdanook::testing::write_file(dir_ / "moon.json", json);
    return dir_ / "moon.json";
  }

  static bool disk_is_free(const std::string& disk) {
    return verdanook::testing::run_command({"flock", "-n", disk, "true"}).status == 0;
  }

  verdanook::testing::TempDir dir_;
  verdanook::testing::guest_vm::Image image_;
};

// A small file of /proc, or "" when it is not there (its process gone).
inline std::string proc_file(const std::string& path) { return common::read_regular_file(path, 1 << 20).value_or(""); }

// The VM host's QEMU: the child of one of its threads that runs
// qemu-system; 0 when there is none.
inline pid_t qemu_of(pid_t vz) {
  std::error_code ec;
  std::filesystem::directory_iterator task("/proc/" + std::to_string(vz) + "/task", ec), end;
  for (; !ec && task != end; task.increment(ec)) {
    std::istringstream children(proc_file(task->path() / "children"));
    for (pid_t pid; children >> pid;)
      if (proc_file("/proc/" + std::to_string(pid) + "/comm").starts_with("qemu-system")) return pid;
  }
  return 0;
}

}  // namespace verdanook::vm_host::testing
