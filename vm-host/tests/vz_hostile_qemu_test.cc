// verdanook-vz on the qemu backend with a QEMU in its guest's hands in
// QEMU's place (hostile-qemu, as qemu-system-x86_64 on PATH). Whatever it
// does to the vsock device, vz neither dies of it nor hangs: a refused
// descriptor or memory table ends the moon with one line that says why,
// and what the device takes in its stride lets the moon go on to its own
// end.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/testing.h"
#include "vm-host/vz_run.h"
#include "vm-host/vzl/configuration.h"
#include "vm-host/vzl/qemu/test_front_end.h"
#include "vm-host/vzl/qemu/vsock_limits.h"

namespace verdanook::vm_host {
namespace {

namespace t = verdanook::testing;
using testing::VzRun;

constexpr uint64_t kMemoryMiB = 128;

std::string line(std::string_view message) { return "verdanook-vz: " + std::string(message) + "\n"; }

std::string broke(std::string_view why) {
  return "guest failed: QEMU broke the virtual-socket device's session: vhost-user: " + std::string(why);
}

TEST(VzHostileQemu, TheMoonEndsWithOneLineOrGoesOn) {
  static_assert(kMemoryMiB << 20 >= vzl::VirtualMachineConfiguration::minimumAllowedMemorySize());
  const std::string taken = std::to_string((kMemoryMiB << 20) + vzl::qemu::kSharedMemoryMargin);
  const bool semaphoresShown = vzl::qemu::testing::hostile::kernelShowsSemaphores();
  struct Case {
    const char* attack;
    int status;
    std::string last;  // the line after "zuzi started"
  };
  const Case cases[] = {
      {"pipe-call", 1, broke("request 13: the call descriptor of ring 1: not an eventfd")},
      {"pipe-error", 1, broke("request 14: the error descriptor of ring 1: not an eventfd")},
      {"timer-kick", 1, broke("request 12: the kick descriptor of ring 1: not an eventfd")},
      {"memfd-call", 1, broke("request 13: the call descriptor of ring 0: not an eventfd")},
      {"vast-memory", 1, broke("request 5: guest memory: the regions hold more than " + taken + " bytes")},
      // Where the kernel cannot tell, the kick is taken and never read.
      {"semaphore-kick", semaphoresShown ? 1 : 0,
       semaphoresShown ? broke("request 12: the kick descriptor of ring 1: a semaphore eventfd") : "guest stopped"},
      {"blocking-kick", 0, "guest stopped"},
      {"blocking-call", 0, "guest stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    t::TempDir dir;
    const std::string qemu = dir / "qemu-system-x86_64";
    std::filesystem::copy_file(t::built_beside("hostile-qemu"), qemu);
    std::filesystem::permissions(qemu, std::filesystem::perms(0755));
    t::write_file(dir / "kernel", std::string(c.attack) + "\n");
    t::write_file(dir / "initramfs", "unread");
    t::write_file(dir / "moon.json", R"({"kernel":")" + dir / "kernel" + R"(","initramfs":")" + dir / "initramfs" +
                                         R"(","commandLine":"","cpus":1,"memoryMiB":)" + std::to_string(kMemoryMiB) +
                                         R"(,"rosetta":false})");
    const char* path = std::getenv("PATH");
    VzRun run({dir / "moon.json"},
              {"VZL_BACKEND=qemu", "VZL_QEMU_ACCEL=tcg", "PATH=" + dir.path() + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(run.saw_error("zuzi started")) << run.errors();
    // The go: QEMU holds the initramfs's descriptor and reads it there.
    std::ofstream(dir / "initramfs", std::ios::app) << "go\n";
    if (!t::wait_until([&] { return t::process_ended(run.pid()); })) {
      ADD_FAILURE() << "verdanook-vz hangs: " << run.errors();
      run.signal(SIGKILL);
    }
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_EQ(run.errors(), line("zuzi started") + line(c.last));
  }
}

}  // namespace
}  // namespace verdanook::vm_host
