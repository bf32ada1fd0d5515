// Unpacking initramfs entries (initramfs.h) into a process moon's root, as
// the kernel's own unpacker does: later entries replace earlier ones of the
// same name, and a directory that exists is kept.
//
// The archive comes from outside and may play tricks with its own entries:
// a link named like a directory that comes later, or a link on the way to a
// later entry. So nothing here follows a link: parents are looked up
// beneath the root without links (beneath.h); an existing name is taken as
// a directory only when it is a real one (anything else is replaced);
// owners and modes are set on the descriptor of what was just made, or on
// the link itself. Device nodes are left out: the moon's /dev is made by the
// VM host, and a root the moon mounts in its user namespace could not hold
// working ones anyway. A FIFO or socket entry gets its mode from mknodat(2),
// so the caller's umask must be 0 for the archive's mode to hold exactly.
//
// System calls only, no allocation: the moon's first process calls these
// after its clone(2).
#pragma once

#include <string>

#include "vm-host/vzl/process/initramfs.h"

namespace verdanook::vzl::process {

// Makes entry `e` beneath the directory `rootfd`; false with errno on
// failure.
bool unpack_entry(int rootfd, const InitramfsEntry& e);

// Makes each component of the relative `path` beneath `rootfd` a directory
// (mode 0755 for new ones); false with errno when one is not a directory.
bool make_dirs_beneath(int rootfd, const std::string& path);

// Writes all of `data` to `fd`; false with errno on failure.
bool write_whole(int fd, const std::string& data);

}  // namespace verdanook::vzl::process
