/*
 * Builds and checks configuration objects: disk attachments that open or borrow their image, the
 * translation share gated on VZL_ROSETTA_SHARE, file-system tag checks, and the
 * whole-configuration validate(). Every failure comes back as a Result error, never thrown.
 * validate() stops at the first fault and prefixes its own messages with invalid(), while a tag
 * error keeps validateTag's text unprefixed.
 */
#include "vm-host/vzl/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <string_view>

namespace verdanook::vzl {

namespace {

constexpr std::string_view kFdPrefix = "/dev/fd/";
constexpr size_t kMaxTagBytes = 36;

// N of "/dev/fd/N" (plain decimal digits), or -1.
int descriptorOfUrl(std::string_view url) {
  if (!url.starts_with(kFdPrefix)) return -1;
  const std::string_view digits = url.substr(kFdPrefix.size());
  // At most 9 digits are accepted, so the value always fits in an int (999999999 does). "/dev/fd/"
  // alone, "/dev/fd/3a" or "/dev/fd/-1" give -1, and make() then treats the url as a path to open.
  if (digits.empty() || digits.size() > 9) return -1;
  int fd = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  return fd;
}

Result<void> invalid(std::string text) {
  return std::unexpected(Error("Invalid virtual machine configuration. " + text));
}

}  // namespace

Result<std::shared_ptr<DiskImageStorageDeviceAttachment>> DiskImageStorageDeviceAttachment::make(
    const std::string& url, bool readOnly, DiskImageCachingMode cachingMode,
    DiskImageSynchronizationMode synchronizationMode) {
  // An empty url, or one holding a NUL, fails with EINVAL before anything is opened; a NUL would
  // cut short the path that c_str() hands to open.
  if (url.find('\0') != std::string::npos || url.empty()) return std::unexpected(Error::fromErrno(EINVAL));
  const int borrowed = descriptorOfUrl(url);
  common::UniqueFd owned;
  // A borrowed descriptor is only probed. F_GETFL shows that it is open and gives its access mode,
  // and a writable attachment on an O_RDONLY descriptor fails with EBADF.
  if (borrowed >= 0) {
    const int flags = ::fcntl(borrowed, F_GETFL);
    if (flags < 0) return std::unexpected(Error::fromErrno(errno));
    if (!readOnly && (flags & O_ACCMODE) == O_RDONLY) return std::unexpected(Error::fromErrno(EBADF));
  } else {
    // The image is opened with the access the attachment needs, read-only or read-write.
    owned.reset(::open(url.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!owned) return std::unexpected(Error::fromErrno(errno));
  }
  struct stat st;
  // The type is checked on the descriptor actually used, not on the path, so a borrowed descriptor
  // whose file has been renamed still passes.
  if (::fstat(borrowed >= 0 ? borrowed : owned.get(), &st) != 0) return std::unexpected(Error::fromErrno(errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return std::unexpected(Error::fromErrno(EINVAL));
  // For a borrowed descriptor `owned` stays empty, so the attachment never closes that descriptor.
  return std::make_shared<DiskImageStorageDeviceAttachment>(url, readOnly, cachingMode, synchronizationMode, borrowed,
                                                            std::move(owned));
}

LinuxRosettaDirectoryShare::Availability LinuxRosettaDirectoryShare::availability() {
  const char* path = std::getenv("VZL_ROSETTA_SHARE");
  // Only an absolute path counts. Unset, empty or relative means notSupported; an absolute path
  // that is missing or not a directory means notInstalled.
  if (path == nullptr || path[0] != '/') return Availability::notSupported;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return Availability::notInstalled;
  return Availability::installed;
}

Result<std::shared_ptr<LinuxRosettaDirectoryShare>> LinuxRosettaDirectoryShare::make() {
  switch (availability()) {
    // The variable is read again here; availability() has just found it set, absolute and naming a
    // directory.
    case Availability::installed: return std::make_shared<LinuxRosettaDirectoryShare>(std::getenv("VZL_ROSETTA_SHARE"));
    case Availability::notInstalled: return std::unexpected(Error("Rosetta is not installed."));
    case Availability::notSupported: break;
  }
  return std::unexpected(Error("Rosetta is not supported on this host."));
}

std::optional<Error> VirtioFileSystemDeviceConfiguration::validateTag(const std::string& tag) {
  // The length is counted in bytes against kMaxTagBytes (36), and an embedded NUL is refused too.
  if (tag.empty() || tag.size() > kMaxTagBytes || tag.find('\0') != std::string::npos) {
    return Error("Invalid file system tag: a tag is 1 to 36 bytes long.");
  }
  return std::nullopt;
}

Result<void> VirtualMachineConfiguration::validate() const {
  if (!bootLoader) return invalid("A boot loader must be set.");
  if (bootLoader->kernelURL.empty()) return invalid("The boot loader has no kernel.");
  // Both bounds are inclusive: 1 and 64 CPUs pass, while 0 and 65 fail.
  if (cpuCount < minimumAllowedCPUCount() || cpuCount > maximumAllowedCPUCount()) {
    return invalid("The number of CPUs is outside the allowed range.");
  }
  if (memorySize < minimumAllowedMemorySize() || memorySize > maximumAllowedMemorySize()) {
    return invalid("The memory size is outside the allowed range.");
  }
  if (socketDevices.size() > 1) return invalid("A virtual machine has at most one socket device.");
  for (const auto& device : networkDevices) {
    // An attachment with a negative descriptor counts as missing, just as the default of -1 does.
    if (!device.attachment || device.attachment->fileDescriptor < 0)
      return invalid("A network device has no attachment.");
  }
  for (const auto& port : serialPorts) {
    if (!port.attachment) return invalid("A serial port has no attachment.");
  }
  for (const auto& device : storageDevices) {
    if (!device.attachment) return invalid("A storage device has no attachment.");
  }
  std::set<std::string> tags;
  for (const auto& device : directorySharingDevices) {
    if (auto error = VirtioFileSystemDeviceConfiguration::validateTag(device.tag)) return std::unexpected(*error);
    // insert() returns false in `.second` for a tag already seen, so the second device with that
    // tag is the one reported. Each tag's validity is checked before its uniqueness, and the share
    // only after both.
    if (!tags.insert(device.tag).second)
      return invalid("Two file system devices share the tag \"" + device.tag + "\".");
    if (!device.share) return invalid("A file system device has no share.");
  }
  return {};
}

}  // namespace verdanook::vzl
