/*
 * Turns a validated moon configuration into the layer's VirtualMachineConfiguration. It adds fixed
 * devices, then the network, the console, the leased disk and Rosetta, and each optional part is
 * added only when it was asked for. The moon configuration is checked first and the assembled
 * machine last, and the first failure is returned as a HostError.
 */
#include "vm-host/machine_configuration.h"

#include <unistd.h>

#include <string>

#include "vm-host/constants.h"

namespace verdanook::vm_host {

std::expected<vzl::VirtualMachineConfiguration, HostError> make_virtual_machine_configuration(
    const ZuziConfiguration& configuration, const DataDiskLease* data_disk_lease, const NetworkBridge* network_bridge) {
  // Validating again puts the moon's own errors first. With cpus 0 and rosetta set, the CPU range
  // error wins.
  if (auto valid = configuration.validate(); !valid) return std::unexpected(valid.error());
  vzl::VirtualMachineConfiguration machine;
  machine.bootLoader =
      vzl::LinuxBootLoader{configuration.kernel, configuration.initramfs, configuration.kernel_command_line()};
  machine.cpuCount = static_cast<uint64_t>(configuration.cpus);
  // 512 MiB gives 536870912 bytes.
  machine.memorySize = configuration.memory_mib * kBytesPerMiB;
  machine.entropyDevices.emplace_back();
  machine.memoryBalloonDevices.emplace_back();
  machine.socketDevices.emplace_back();

  if (configuration.network) {
    // A network without its bridge is refused with kNetworkBridgeMissing, even when the
    // configuration itself is valid.
    if (!network_bridge) return invalid_configuration(std::string(kNetworkBridgeMissing));
    // validate() parsed it already.
    machine.networkDevices.push_back({vzl::MACAddress::parse(configuration.network->mac),
                                      vzl::FileHandleNetworkDeviceAttachment{network_bridge->file_handle()}});
  }
  // The serial port reads standard input and writes standard output.
  machine.serialPorts.push_back({vzl::FileHandleSerialPortAttachment{STDIN_FILENO, STDOUT_FILENO}});

  if (data_disk_lease) {
    // The disk is opened through the lease's descriptor path, for example "/dev/fd/7", never by
    // its file name. It is read-write (false), uncached and fully synchronised.
    auto disk = vzl::DiskImageStorageDeviceAttachment::make("/dev/fd/" + std::to_string(data_disk_lease->descriptor()),
                                                            false, vzl::DiskImageCachingMode::uncached,
                                                            vzl::DiskImageSynchronizationMode::full);
    if (!disk) return std::unexpected(disk.error());
    machine.storageDevices.push_back({std::move(*disk)});
  }

  if (configuration.rosetta) {
    // Anything but installed refuses the configuration before any share is made.
    if (vzl::LinuxRosettaDirectoryShare::availability() != vzl::LinuxRosettaDirectoryShare::Availability::installed)
      return invalid_configuration(std::string(kRosettaNotInstalled));
    auto share = vzl::LinuxRosettaDirectoryShare::make();
    if (!share) return std::unexpected(share.error());
    machine.directorySharingDevices.push_back({std::string(kRosettaTag), std::move(*share)});
  }

  // The layer checks the whole assembled machine last, so its errors come only after the checks
  // above have passed.
  if (auto valid = machine.validate(); !valid) return std::unexpected(valid.error());
  return machine;
}

}  // namespace verdanook::vm_host
