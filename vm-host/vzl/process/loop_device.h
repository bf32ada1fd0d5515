// A loop block device on an open file: the moon's disk.
//
// The device is configured on the very descriptor it is given (the same
// open file description), so the file the guest writes is the one that
// descriptor holds open and locked, whatever happens to its path. It clears
// itself once its last opener closes it (LO_FLAGS_AUTOCLEAR): hold `device`
// while the moon runs.
#pragma once

#include <sys/types.h>

#include <expected>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::vzl::process {

struct LoopDevice {
  common::UniqueFd device;  // the open block device
  dev_t number = 0;         // its device number, for the moon's /dev/vda
};

// Attaches `backing` (borrowed; the loop keeps its own reference) as a new
// loop device. `direct_io` bypasses the host's page cache (the "uncached"
// caching mode). Needs CAP_SYS_ADMIN.
std::expected<LoopDevice, common::IoError> attach_loop(int backing, bool read_only, bool direct_io);

}  // namespace verdanook::vzl::process
