/*
 * Builds QEMU's argv from a machine configuration, the descriptor numbers QEMU inherits and the
 * accelerator. Fixed parts come first: program, sandbox, accelerator, the shared memory backend
 * when a vsock descriptor exists, machine options, kernel, initrd and command line. Device groups
 * follow, each emitted only when both the configured device and its descriptor are present. The
 * QMP monitor, pvpanic and -S end the list. escapeOptionValue doubles commas for values placed
 * inside comma-separated options.
 */
#include "vm-host/vzl/qemu/qemu_arguments.h"

namespace verdanook::vzl::qemu {
namespace {

// memorySize is divided by this, so 512 << 20 bytes becomes "512M".
constexpr uint64_t kMiB = uint64_t{1} << 20;
// The fd set holding the data disk's descriptors.
constexpr std::string_view kDiskFdSet = "1";
// A card configured without a MAC gets this locally administered one, as
// on the process backend.
constexpr std::string_view kDefaultMac = "02:00:00:00:00:01";
// The guest's memory as a shared memfd, for the vhost-user back-end to map.
constexpr std::string_view kSharedMemory = "mem0";

// QEMU opens this path in its own process, which names the descriptor it inherited.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// Any value other than kvm is named tcg.
std::string_view acceleratorName(Accelerator accelerator) { return accelerator == Accelerator::kvm ? "kvm" : "tcg"; }

std::vector<std::string> acceleratorArguments(Accelerator accelerator) {
  if (accelerator == Accelerator::kvm) return {"-accel", "kvm", "-cpu", "host"};
  return {"-accel", "tcg,thread=multi", "-cpu", "max"};
}

std::vector<std::string> sandboxArguments() {
  return {"-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"};
}

// Doubles each comma; for example "/srv/a,b" becomes "/srv/a,,b". The reserve is only a lower
// bound.
std::string escapeOptionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::vector<std::string> qemuArguments(const VirtualMachineConfiguration& configuration,
                                       const QemuDescriptors& descriptors, Accelerator accelerator) {
  std::vector<std::string> argv{std::string(kQemuProgram)};
  // The sandbox comes before the accelerator. The accelerator pair is the only part that differs
  // between accelerators.
  for (const auto& part : {sandboxArguments(), acceleratorArguments(accelerator)})
    argv.insert(argv.end(), part.begin(), part.end());
  // One string feeds both -m and the backend's size, so the two always agree.
  const std::string memory = std::to_string(configuration.memorySize / kMiB) + "M";
  std::string machine(kMachineType);
  // The memfd backend is added only with a vsock descriptor. memory-backend=mem0 ties the
  // machine's RAM to that object.
  if (descriptors.vsock) {
    machine += ",memory-backend=" + std::string(kSharedMemory);
    argv.insert(argv.end(), {"-object", "memory-backend-memfd,id=" + std::string(kSharedMemory) + ",size=" + memory +
                                            ",share=on,seal=on"});
  }
  argv.insert(argv.end(), {"-nodefaults", "-no-user-config", "-nographic", "-no-reboot", "-machine", machine, "-smp",
                           std::to_string(configuration.cpuCount), "-m", memory, "-kernel", fdPath(descriptors.kernel),
                           "-initrd", fdPath(descriptors.initialRamdisk)});
  // With no boot loader, -append still gets a value, an empty string, so the option never swallows
  // the next argument.
  const std::string commandLine = configuration.bootLoader ? configuration.bootLoader->commandLine : std::string();
  argv.insert(argv.end(), {"-append", commandLine});

  // Each configured entropy or balloon entry becomes a device; these need no descriptor.
  for (size_t i = 0; i < configuration.entropyDevices.size(); ++i)
    argv.insert(argv.end(), {"-device", "virtio-rng-pci"});
  for (size_t i = 0; i < configuration.memoryBalloonDevices.size(); ++i)
    argv.insert(argv.end(), {"-device", "virtio-balloon-pci"});

  // Only the front card is used. It needs both a configuration entry and a network descriptor, so
  // a card without one is left out.
  if (!configuration.networkDevices.empty() && descriptors.network) {
    const auto& card = configuration.networkDevices.front();
    const std::string mac = card.macAddress ? card.macAddress->string() : std::string(kDefaultMac);
    argv.insert(argv.end(), {"-netdev", "dgram,id=n0,local.type=fd,local.str=" + std::to_string(*descriptors.network),
                             "-device", "virtio-net-pci,netdev=n0,mac=" + mac});
  }

  // A serial port with no console descriptor gets a null chardev, so the virtconsole still has a
  // back-end.
  if (!configuration.serialPorts.empty()) {
    // A port without an attachment still exists; nobody hears it.
    argv.insert(argv.end(), {"-chardev",
                             descriptors.console ? "socket,id=c0,fd=" + std::to_string(*descriptors.console)
                                                 : std::string("null,id=c0"),
                             "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=c0"});
  }

  // A disk needs an attachment and the read-only descriptor; the writable one is optional.
  if (!configuration.storageDevices.empty() && configuration.storageDevices.front().attachment &&
      descriptors.diskReadOnly) {
    const auto& disk = *configuration.storageDevices.front().attachment;
    // Both descriptors go into the same fd set, so /dev/fdset/1 offers one for whichever mode QEMU
    // opens the drive in.
    if (descriptors.diskReadWrite)
      argv.insert(argv.end(),
                  {"-add-fd", "fd=" + std::to_string(*descriptors.diskReadWrite) + ",set=" + std::string(kDiskFdSet)});
    argv.insert(argv.end(),
                {"-add-fd", "fd=" + std::to_string(*descriptors.diskReadOnly) + ",set=" + std::string(kDiskFdSet)});
    std::string drive = "if=none,id=d0,file=/dev/fdset/" + std::string(kDiskFdSet) + ",format=raw";
    drive += disk.cachingMode() == DiskImageCachingMode::uncached ? ",cache.direct=on" : ",cache.direct=off";
    if (disk.synchronizationMode() == DiskImageSynchronizationMode::none) drive += ",cache.no-flush=on";
    // The drive is read-only when the disk says so, or when no writable descriptor was given even
    // for a writable disk.
    if (disk.isReadOnly() || !descriptors.diskReadWrite) drive += ",readonly=on";
    argv.insert(argv.end(), {"-drive", drive, "-device", "virtio-blk-pci,drive=d0"});
  }

  if (!configuration.socketDevices.empty() && descriptors.vsock) {
    argv.insert(argv.end(), {"-chardev", "socket,id=v0,fd=" + std::to_string(*descriptors.vsock), "-device",
                             "vhost-user-vsock-pci,chardev=v0"});
  }

  // Ids use the entry's index, so skipped entries leave gaps and every id stays unique. The path
  // and tag are escaped because commas would end the option.
  for (size_t i = 0; i < configuration.directorySharingDevices.size(); ++i) {
    const auto& share = configuration.directorySharingDevices[i];
    if (!share.share) continue;
    const std::string id = "fs" + std::to_string(i);
    argv.insert(argv.end(), {"-fsdev",
                             "local,id=" + id + ",path=" + escapeOptionValue(share.share->hostPath()) +
                                 ",security_model=none,readonly=on",
                             "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + escapeOptionValue(share.tag)});
  }

  // The monitor goes last. -d guest_errors logs the guest's invalid accesses, and -S holds the
  // guest until the monitor resumes it.
  argv.insert(argv.end(), {"-chardev", "socket,id=qmp,fd=" + std::to_string(descriptors.monitor), "-mon",
                           "chardev=qmp,mode=control", "-device", "pvpanic-pci", "-action", "panic=exit-failure", "-d",
                           "guest_errors", "-S"});
  return argv;
}

}  // namespace verdanook::vzl::qemu
