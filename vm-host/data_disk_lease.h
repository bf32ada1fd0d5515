// The session data disk, open and locked for this VM host alone.
//
// The lease is taken once, checked, and kept for the process's life: its
// descriptor holds an exclusive flock(2) (never a POSIX record lock, which
// the process would lose on closing any other descriptor of the file) and
// is the only way the disk reaches the machine ("/dev/fd/<descriptor>"), so
// renaming the image while the moon runs changes nothing. The lock ends
// with the last descriptor of the open file description.
#pragma once

#include <expected>
#include <string>

#include "common/unique_fd.h"
#include "vm-host/zuzi_error.h"

namespace verdanook::vm_host {

// Where the primary Btrfs superblock keeps its magic: 64 KiB in, then 64.
inline constexpr off_t kBtrfsMagicOffset = 65600;
inline constexpr std::string_view kBtrfsMagic = "_BHRfS_M";

class DataDiskLease {
 public:
  // Opens `path` read-write (refusing a last-component link), checks it is
  // a regular file, locks it without waiting and checks the Btrfs magic.
  // Fails with "Cannot open the session data disk: <os error>", "Session
  // data disk must be a regular file", "Session data disk is already
  // attached" or "Session data disk is not a raw Btrfs filesystem".
  static std::expected<DataDiskLease, ZuziError> take(const std::string& path);

  int descriptor() const { return fd_.get(); }

 private:
  explicit DataDiskLease(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

}  // namespace verdanook::vm_host
