// The process backend: each machine is a process moon (moon.h), a Linux
// userland that shares the host's kernel in its own namespaces, its root an
// unprivileged user of the host (moon_ids.h), confined (moon_confinement.h).
// The kernel named by the boot loader is validated by the caller but never
// run; the initramfs, opened once without following a link, becomes the
// moon's root and /init its first process.
//
// Devices, as the configuration gives them (the first of each kind):
//   network   eth0, a TAP device with the configured MAC, pumped to the
//             attachment's datagram socket one frame per datagram
//   serial    the moon's console, a pty pumped to the attachment's two
//             descriptors (the VM host's standard input and output)
//   storage   /dev/vda, a loop device on the attachment's own descriptor;
//             direct I/O for the uncached mode
//   sharing   each share bound at /run/vzl/share/<tag>, nosuid and nodev,
//             seen with the permissions others have on the host
//   socket    virtual sockets as Unix sockets in the moon's own
//             /run/vzl/vsock, reached from the host through its descriptor
//             (vsock_host.h); guests' handshakes on the host's ports are
//             read on the main queue, bounded (host_ports.h)
// Nothing of the moon is made in the host's file system, so a host killed
// outright leaves nothing behind (the moon dies with it).
// CPU count and memory size are not enforced: the moon shares the host's
// (a cgroup would be a host directory that a killed host leaves behind).
//
// The guest's end: power-off or reboot inside the moon is guestDidStop; any
// other end of its init is didStopWithError ("guest init exited with
// status N", "guest init was killed by signal N (...)").
//
// Threads: as backend.h says, everything is called and reported on the
// main queue. The moon is launched from the main queue's thread, which must
// live as long as the moon (the moon dies with the thread that made it).
#pragma once

#include <memory>
#include <string_view>

#include "vm-host/vzl/backend.h"

namespace verdanook::vzl::process {

class ProcessBackend final : public Backend {
 public:
  std::string_view name() const override { return "process"; }
  std::shared_ptr<MachineBackend> makeMachine(const VirtualMachineConfiguration& configuration,
                                              dispatch::MainQueue& queue, std::weak_ptr<MachineEvents> events) override;
};

}  // namespace verdanook::vzl::process
