// The configuration of one virtual machine: boot loader, CPU count, memory
// size and devices, each device with its attachment, shaped like the
// platform framework's configuration objects. Building one opens nothing
// but a disk image named by path; validate() checks the whole and is what a
// backend relies on. Objects are plain values (attachments are shared, as
// the framework's are references), built and read on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "vm-host/vzl/error.h"
#include "vm-host/vzl/mac_address.h"

namespace verdanook::vzl {

// Boots a Linux kernel directly: the kernel and initial RAM disk are files
// named by absolute path, the command line is passed as given.
struct LinuxBootLoader {
  std::string kernelURL;
  std::string initialRamdiskURL;
  std::string commandLine;
};

// A network device's attachment: a datagram socket carrying one Ethernet
// frame per datagram. The descriptor is borrowed: its owner keeps it open
// for as long as the virtual machine runs.
struct FileHandleNetworkDeviceAttachment {
  int fileDescriptor = -1;
};

// A serial port's attachment: the machine reads the guest's input from one
// descriptor and writes its output to the other (both borrowed).
struct FileHandleSerialPortAttachment {
  int fileHandleForReading = -1;
  int fileHandleForWriting = -1;
};

// How a disk image is cached on the host, and how the guest's flushes reach
// its storage.
enum class DiskImageCachingMode { automatic, cached, uncached };
enum class DiskImageSynchronizationMode { full, fsync, none };

// A disk image attached as a block device. make() opens the image at `url`
// (a file path), except that "/dev/fd/N" names the open descriptor N
// itself: that descriptor is borrowed and used as it is, never reopened by
// path, so a lock held on it (and the file it names, even renamed) is the
// one the guest uses. The caller keeps such a descriptor open while the
// machine runs.
class DiskImageStorageDeviceAttachment {
 public:
  static Result<std::shared_ptr<DiskImageStorageDeviceAttachment>> make(
      const std::string& url, bool readOnly, DiskImageCachingMode cachingMode,
      DiskImageSynchronizationMode synchronizationMode);

  const std::string& url() const { return url_; }
  bool isReadOnly() const { return readOnly_; }
  DiskImageCachingMode cachingMode() const { return cachingMode_; }
  DiskImageSynchronizationMode synchronizationMode() const { return synchronizationMode_; }
  // The image's descriptor: the borrowed one of "/dev/fd/N", else our own.
  int fileDescriptor() const { return borrowed_ >= 0 ? borrowed_ : owned_.get(); }

  // Private to make(); public for std::make_shared.
  DiskImageStorageDeviceAttachment(std::string url, bool readOnly, DiskImageCachingMode cachingMode,
                                   DiskImageSynchronizationMode synchronizationMode, int borrowed,
                                   common::UniqueFd owned)
      : url_(std::move(url)),
        readOnly_(readOnly),
        cachingMode_(cachingMode),
        synchronizationMode_(synchronizationMode),
        borrowed_(borrowed),
        owned_(std::move(owned)) {}

 private:
  std::string url_;
  bool readOnly_;
  DiskImageCachingMode cachingMode_;
  DiskImageSynchronizationMode synchronizationMode_;
  int borrowed_;
  common::UniqueFd owned_;
};

// The directory a virtio file-system device shares. Only the Linux
// translation share exists here.
class LinuxRosettaDirectoryShare {
 public:
  enum class Availability { notSupported, notInstalled, installed };

  // Whether the share can be made on this host. Linux has no such share, so
  // it is notSupported, unless the environment names a host directory in
  // VZL_ROSETTA_SHARE (tests of a moon that expects one): then installed.
  static Availability availability();
  // The share, or an error unless availability() is installed.
  static Result<std::shared_ptr<LinuxRosettaDirectoryShare>> make();

  // The host directory shared.
  const std::string& hostPath() const { return hostPath_; }

  explicit LinuxRosettaDirectoryShare(std::string hostPath) : hostPath_(std::move(hostPath)) {}

 private:
  std::string hostPath_;
};

struct VirtioEntropyDeviceConfiguration {};
struct VirtioTraditionalMemoryBalloonDeviceConfiguration {};
// Virtual sockets between host and guest (VirtualMachine::socketDevices).
struct VirtioSocketDeviceConfiguration {};

struct VirtioNetworkDeviceConfiguration {
  std::optional<MACAddress> macAddress;  // unset: the backend picks one
  std::optional<FileHandleNetworkDeviceAttachment> attachment;
};

struct VirtioConsoleDeviceSerialPortConfiguration {
  std::optional<FileHandleSerialPortAttachment> attachment;
};

struct VirtioBlockDeviceConfiguration {
  std::shared_ptr<DiskImageStorageDeviceAttachment> attachment;
};

struct VirtioFileSystemDeviceConfiguration {
  std::string tag;  // how the guest names the share at mount time
  std::shared_ptr<LinuxRosettaDirectoryShare> share;

  // A tag is 1 to 36 bytes; nullopt when it is, else the error.
  static std::optional<Error> validateTag(const std::string& tag);
};

struct VirtualMachineConfiguration {
  std::optional<LinuxBootLoader> bootLoader;
  uint64_t cpuCount = 1;
  uint64_t memorySize = 0;  // bytes
  std::vector<VirtioEntropyDeviceConfiguration> entropyDevices;
  std::vector<VirtioTraditionalMemoryBalloonDeviceConfiguration> memoryBalloonDevices;
  std::vector<VirtioSocketDeviceConfiguration> socketDevices;
  std::vector<VirtioNetworkDeviceConfiguration> networkDevices;
  std::vector<VirtioConsoleDeviceSerialPortConfiguration> serialPorts;
  std::vector<VirtioBlockDeviceConfiguration> storageDevices;
  std::vector<VirtioFileSystemDeviceConfiguration> directorySharingDevices;

  // The bounds a configuration must keep, both inclusive.
  static constexpr uint64_t minimumAllowedCPUCount() { return 1; }
  static constexpr uint64_t maximumAllowedCPUCount() { return 64; }
  static constexpr uint64_t minimumAllowedMemorySize() { return uint64_t{128} << 20; }  // 128 MiB
  static constexpr uint64_t maximumAllowedMemorySize() { return uint64_t{1} << 40; }    // 1 TiB

  // The first fault of the configuration as a whole, in this order: boot
  // loader, CPU count, memory size, socket devices (at most one), network
  // attachments, serial attachments, storage attachments, file-system tags
  // (valid and distinct) and shares. Opens nothing; any number of calls.
  Result<void> validate() const;
};

}  // namespace verdanook::vzl
