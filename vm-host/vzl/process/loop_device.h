// A loop block device on an open file: the moon's disk.
//
// The device is configured on the very descriptor it is given (the same
// open file description), so the file the guest writes is the one that
// descriptor holds open and locked, whatever happens to its path. It clears
// itself once its last opener closes it (LO_FLAGS_AUTOCLEAR): hold `device`
// while the moon runs. The moon may not change the device (its filter
// refuses the loop ioctls that would, moon_confinement.h); the VM host
// detaches it itself once the moon is gone (detach_loop), so the disk is
// free for the next moon however this one ended.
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

// Detaches the device behind `device` from its file (LOOP_CLR_FD): at once
// when `device` is its last opener, else when that one closes it. Closes
// `device`. 0, or the errno of the ioctl.
int detach_loop(common::UniqueFd device);

}  // namespace verdanook::vzl::process
