// Booting the QEMU test guest built by scripts/make-guest-image into the
// build tree (target guest-image): a Debian kernel and a RAM disk with
// busybox, the virtio and vsock modules and our static guest programs.
//
// The guest's console is a virtio console on one end of a socketpair; QEMU
// runs in its own process group with a parent-death signal, so a test that
// dies takes its guest with it. The command line never carries a vsock
// device: the guest's only vsock transport is its own loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verdanook::testing::guest_vm {

struct Image {
  std::string kernel;
  std::string initramfs;
};

// The image in this build tree, or the one-line reason there is none (no
// QEMU, offline when the image was built, ...), for GTEST_SKIP.
std::expected<Image, std::string> test_image();

struct BootOptions {
  // A program in the guest's /usr/bin that its init runs once, then powers
  // off ("vzl.run=" with the test-guest marker). Empty: init reads shell
  // commands from the console.
  std::string run;
  std::vector<std::string> kernel_arguments;  // appended to the command line
  std::string console_input;  // written to the console right after the start
  unsigned cpus = 2;
  unsigned memory_mib = 512;
  // The whole boot, run and poweroff. TCG on a loaded machine is slow, so
  // this is minutes; a passing run ends long before.
  std::chrono::seconds limit{std::chrono::minutes(8)};
};

struct BootResult {
  int status = -1;         // QEMU's exit status, or 128 + signal
  bool timed_out = false;  // killed at the limit
  std::string console;     // everything the guest wrote on its console
  std::string qemu_output; // QEMU's own stdout and stderr
  std::string kernel_log;  // the kernel's console (a serial port): why a guest died early
  double seconds = 0;      // wall time from start to QEMU's end
  int pid = -1;            // QEMU's process id, reaped when boot() returns

  // The console lines that start with `prefix`, without it and without the
  // line end (the guest's terminal writes "\r\n").
  std::vector<std::string> lines(std::string_view prefix) const;
};

// Boots `image` with the test-guest marker on the kernel command line and
// collects the console until QEMU ends or the limit passes. Fails only when
// QEMU cannot be started.
std::expected<BootResult, std::string> boot(const Image& image, const BootOptions& options);

// The QEMU arguments boot() uses, console on descriptor `console_fd` and
// the kernel's messages into the file `kernel_log` (without the program name).
std::vector<std::string> qemu_arguments(const Image& image, const BootOptions& options, int console_fd,
                                        const std::string& kernel_log);

}  // namespace verdanook::testing::guest_vm
