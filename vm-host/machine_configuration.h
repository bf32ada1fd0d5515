// The virtual machine a moon configuration describes, device by device.
//
//   boot loader   kernel, initramfs, the kernel command line from the moon configuration
//   CPUs, memory  cpus; memoryMiB x 1 MiB
//   devices       one entropy device, one traditional balloon, one virtio
//                 socket device (the control and egress paths run over it)
//   network       with `network` only: virtio-net with the configured MAC on
//                 the network bridge's file handle (the machine's end of its
//                 datagram pair)
//   console       one virtio console port on standard input and output
//   storage       with a lease only: "/dev/fd/<lease descriptor>",
//                 read-write, uncached, full synchronisation; the disk is
//                 reached only through the locked descriptor
//   rosetta       with `rosetta` only: the share must be installed; tag
//                 "rosetta"
// then the layer's own validate(). Opens nothing but what the attachments
// take; main thread.
#pragma once

#include <expected>

#include "vm-host/data_disk_lease.h"
#include "vm-host/network_bridge.h"
#include "vm-host/vzl/configuration.h"
#include "vm-host/zuzi_configuration.h"
#include "vm-host/zuzi_error.h"

namespace verdanook::vm_host {

inline constexpr std::string_view kNetworkBridgeMissing = "Zuzi network bridge is missing";
inline constexpr std::string_view kRosettaNotInstalled = "Linux Rosetta is not installed on this planet";
inline constexpr std::string_view kRosettaTag = "rosetta";

// The lease and the bridge are optional (null); a `network` needs the
// bridge. Fails with the configuration's own validation error, the two
// messages above, or the layer's error.
std::expected<vzl::VirtualMachineConfiguration, HostError> make_virtual_machine_configuration(
    const ZuziConfiguration& configuration, const DataDiskLease* data_disk_lease, const NetworkBridge* network_bridge);

}  // namespace verdanook::vm_host
