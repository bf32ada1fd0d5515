// The QEMU command line of one machine: a pure function of the
// configuration and of the descriptor numbers QEMU is given, so that every
// device's arguments can be checked without starting anything.
//
// Every attachment reaches QEMU as an inherited descriptor, never as a path
// it would open itself: the network's datagram socket (-netdev dgram), the
// console's and the monitor's socketpair ends (-chardev socket,fd=), the
// data disk's lease descriptor and a read-only reopen of it in an fd set
// (QEMU first opens a drive read-only, so that one must be in the set too),
// and the kernel and initial RAM disk through /proc/self/fd/N of our own
// no-follow opens, so that what was checked is what boots.
//
// Fixed choices: the accelerator the caller chose (accelerator.h), QEMU's
// own system-call filter, no default devices or user configuration, no
// display, -S (the guest waits for the monitor's "cont"), a guest reset
// ends QEMU like a power-off (-no-reboot), and a guest panic, reported
// through the pvpanic device, ends QEMU with a failure status and the line
// "Guest crashed" on its standard error.
// The console is never "stdio": QEMU would put the terminal in raw mode.
// The virtual-socket device is vhost-user-vsock on a socketpair whose other
// end vz serves (vsock_device.h); its back-end maps the guest's memory, so
// with that device the machine's memory is a shared memfd.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm-host/vzl/configuration.h"

namespace verdanook::vzl::qemu {

// The program run, looked up on PATH.
inline constexpr std::string_view kQemuProgram = "qemu-system-x86_64";
// The PC QEMU emulates.
inline constexpr std::string_view kMachineType = "q35";

// KVM runs the guest on the host's own CPU model; TCG emulates the
// richest model it has.
enum class Accelerator { kvm, tcg };
std::string_view acceleratorName(Accelerator accelerator);
// -accel and -cpu for `accelerator`.
std::vector<std::string> acceleratorArguments(Accelerator accelerator);

// QEMU's seccomp filter with every optional group denied: no obsolete
// calls, no set*id, no fork or exec, no scheduling or affinity changes.
// Whatever QEMU runs for us (a moon, a probe) starts with these.
std::vector<std::string> sandboxArguments();

// The descriptor numbers as QEMU sees them.
struct QemuDescriptors {
  int kernel = -1;
  int initialRamdisk = -1;
  int monitor = -1;                  // the QMP socket
  std::optional<int> console;        // the first serial port's socket, if it has an attachment
  std::optional<int> network;        // the first network device's datagram socket
  std::optional<int> diskReadWrite;  // the lease descriptor (absent for a read-only disk)
  std::optional<int> diskReadOnly;   // its read-only reopen (present whenever a disk is)
  std::optional<int> vsock;          // the vhost-user socket of the first socket device
};

// argv[0] is kQemuProgram. Only the first serial port, network device and
// storage device are used, as the process backend does.
std::vector<std::string> qemuArguments(const VirtualMachineConfiguration& configuration,
                                       const QemuDescriptors& descriptors, Accelerator accelerator);

// `value` with each ',' doubled, as QEMU's option syntax wants inside a
// comma-separated option.
std::string escapeOptionValue(std::string_view value);

}  // namespace verdanook::vzl::qemu
