// Looking up a process moon's own files. The moon may have put anything in
// its directories, a link to a host file above all, so these lookups never
// follow a link (symbolic, or one of /proc's magic ones), never cross into
// another mount and never leave the directory they start from.
#pragma once

#include <sys/types.h>

namespace verdanook::vzl::process {

// openat2(2) of `path` beneath `dirfd` with RESOLVE_BENEATH,
// RESOLVE_NO_SYMLINKS, RESOLVE_NO_MAGICLINKS and RESOLVE_NO_XDEV, `flags`
// plus O_CLOEXEC. The descriptor, or -1 with errno: ELOOP for a link on the
// way, EXDEV for a mount point, ENOSYS on kernels before 5.6. System calls
// only, so a cloned child may call it.
int open_beneath(int dirfd, const char* path, int flags, mode_t mode = 0);

}  // namespace verdanook::vzl::process
