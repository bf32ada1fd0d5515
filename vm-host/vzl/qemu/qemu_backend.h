// The qemu backend: each machine is a QEMU process running an x86-64 PC,
// under KVM where a probe saw it work and in software otherwise
// (accelerator.h), booting the configured kernel and initial RAM disk with
// the command line as given; QEMU runs confined (qemu_process.h).
//
// Devices, as the configuration gives them (the first of each kind):
//   network   virtio-net with the configured MAC on the attachment's
//             datagram socket itself, one frame per datagram
//   serial    a virtio console (hvc0) on a socketpair pumped to the
//             attachment's two descriptors; QEMU never sees a terminal
//   storage   virtio-blk on the attachment's own descriptor (its lock is
//             the one the guest's disk lives under) and a read-only reopen
//             of it; direct I/O for the uncached mode
//   sharing   each share as virtio-9p under its tag, read-only
//   socket    vhost-user-vsock, whose back-end is vz itself
//             (vsock_device.h): host and guest connections arrive as one
//             end of a socketpair each; the guest's memory is then a
//             shared memfd the device maps
//   entropy, balloon  virtio-rng, virtio-balloon
// CPU count and memory size are QEMU's -smp and -m.
//
// The guest's end: a power-off or reset (QEMU then exits with status 0) is
// guestDidStop; a panic or any other end of QEMU is didStopWithError with
// the last line QEMU wrote on its standard error ("Guest crashed" for a
// panic), else its exit status. QEMU may be in its guest's hands: when it
// breaks the vsock device's protocol, the machine ends too (QEMU is
// killed), with "QEMU broke the virtual-socket device's session: " and
// the device's reason, or fails to start with that error.
//
// Threads: as backend.h says, everything is called and reported on the
// main queue. QEMU is started from the main queue's thread and dies with
// it (parent-death signal), in a process group of its own.
#pragma once

#include <memory>
#include <string_view>

#include "vm-host/vzl/backend.h"

namespace verdanook::vzl::qemu {

class QemuBackend final : public Backend {
 public:
  std::string_view name() const override { return "qemu"; }
  std::shared_ptr<MachineBackend> makeMachine(const VirtualMachineConfiguration& configuration,
                                              dispatch::MainQueue& queue, std::weak_ptr<MachineEvents> events) override;
};

// The last non-empty line of `output` (trailing white space dropped), for
// the error of a QEMU that ended badly.
std::string lastLineOf(std::string_view output);

}  // namespace verdanook::vzl::qemu
