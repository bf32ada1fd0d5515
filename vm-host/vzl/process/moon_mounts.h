// What the VM host prepares for a process moon from outside it: mounts that
// are attached nowhere (the kernel's new mount interface), which the moon's
// first process then moves into its own tree. The moon never looks up a
// host path for them, and a VM host that dies takes them along.
//
//   make_moon_dev   the moon's /dev: a small tmpfs made by the host, so the
//                   device nodes in it work (in a file system the moon
//                   mounts in its user namespace none would), holding only
//                     null zero full random urandom tty   0666
//                     vda       the disk's block device, when there is
//                               one, owned by the moon's root, 0660
//                     console   an empty file: the console's mount point
//                     pts/ shm/ mount points for the moon's own devpts
//                               and shared memory
//                     ptmx fd stdin stdout stderr   the usual links
//                   The moon's root owns the directory: it may add files
//                   and links there, never a device node (creating one
//                   needs a capability of the host's, and the moon's
//                   filter refuses it).
//   detach_tree     a copy of the mounts at a path or descriptor (a shared
//                   directory, the console's pty), with mount attributes
//
// Failures are the system's error. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "vm-host/vzl/process/moon_ids.h"

namespace verdanook::vzl::process {

// The size of the moon's /dev: links and small files only.
inline constexpr const char* kMoonDevSize = "1m";

std::expected<common::UniqueFd, common::IoError> make_moon_dev(const MoonIds& ids, std::optional<dev_t> disk);

// A detached copy of the mount tree at `path` beneath `dirfd` (all of its
// submounts), or of what `dirfd` itself is when `path` is empty, with the
// MOUNT_ATTR_* bits of `attributes` set on every mount of it.
std::expected<common::UniqueFd, common::IoError> detach_tree(int dirfd, const char* path, uint64_t attributes);

}  // namespace verdanook::vzl::process
