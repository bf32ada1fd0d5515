/*
 * Attaches an open file to a free loop block device and detaches it again. attach_loop asks
 * /dev/loop-control for a free device number, opens that device, and sets its backing descriptor
 * and flags in one LOOP_CONFIGURE call. The flags always include autoclear. It retries when
 * another process takes the device in between. detach_loop clears the backing file and closes the
 * descriptor it was given.
 */
#include "vm-host/vzl/process/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace verdanook::vzl::process {
namespace {

using common::IoError;
using common::UniqueFd;

// Another process may take the free device between asking and configuring.
constexpr int kAttempts = 16;

}  // namespace

std::expected<LoopDevice, IoError> attach_loop(int backing, bool read_only, bool direct_io) {
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) return std::unexpected(IoError::last());
  // This is returned if every attempt ends in EBUSY.
  int error = EBUSY;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0) return std::unexpected(IoError::last());
    std::string path = "/dev/loop" + std::to_string(n);
    UniqueFd device(::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!device) return std::unexpected(IoError::last());
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags =
        LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0) | (direct_io ? LO_FLAGS_DIRECT_IO : 0);
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
      error = errno;
      if (error == EBUSY) continue;
      // A backing file system without direct I/O: the kernel refuses the
      // flag rather than falling back, so do without it.
      if (error == EINVAL && direct_io) {
        // Retries the same device without direct I/O, leaving the other flags as they were.
        config.info.lo_flags &= ~static_cast<uint32_t>(LO_FLAGS_DIRECT_IO);
        if (::ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) return std::unexpected(IoError::last());
      } else {
        return std::unexpected(IoError::from_errno(error));
      }
    }
    struct stat st{};
    if (::fstat(device.get(), &st) != 0) return std::unexpected(IoError::last());
    // st_rdev of the opened block device is its device number.
    return LoopDevice{std::move(device), st.st_rdev};
  }
  return std::unexpected(IoError::from_errno(error));
}

int detach_loop(UniqueFd device) {
  if (!device) return EBADF;
  // The UniqueFd parameter closes the device when it is destroyed on return.
  return ::ioctl(device.get(), LOOP_CLR_FD) == 0 ? 0 : errno;
}

}  // namespace verdanook::vzl::process
