/*
 * Builds detached mounts for a moon from the host side. make_moon_dev makes a fresh tmpfs through
 * fsopen, fsconfig and fsmount, fills it through the mount's descriptor, and only at the end hands
 * the top directory to the moon's ids. detach_tree clones an existing tree and sets attributes on
 * the copy. Each returns the mount's descriptor; the mount is attached nowhere until its holder
 * moves it.
 */
#include "vm-host/vzl/process/moon_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace verdanook::vzl::process {
namespace {

using common::IoError;
using common::UniqueFd;

struct Node {
  const char* name;
  unsigned major, minor;
};

constexpr Node kCharacterDevices[] = {
    {"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0},
};

struct Link {
  const char* name;
  const char* target;
};

// ptmx is relative, so it resolves to the devpts the moon mounts on pts/. The other links point
// into whichever /proc the opener sees.
constexpr Link kLinks[] = {
    {"ptmx", "pts/ptmx"},          {"fd", "/proc/self/fd"},       {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"},
};

// Made with `mode` exactly, whatever the process's umask; the file system
// is ours alone until the moon gets it, so the name is what was just made.
bool node(int dir, const char* name, mode_t mode, dev_t device) {
  // The type bits are stripped for fchmodat, so S_IFCHR | 0666 is set as exactly 0666.
  return ::mknodat(dir, name, mode, device) == 0 && ::fchmodat(dir, name, mode & 07777, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::expected<UniqueFd, IoError> make_moon_dev(const MoonIds& ids, std::optional<dev_t> disk) {
  UniqueFd context(::fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (!context) return std::unexpected(IoError::last());
  if (::fsconfig(context.get(), FSCONFIG_SET_STRING, "mode", "0755", 0) != 0 ||
      ::fsconfig(context.get(), FSCONFIG_SET_STRING, "size", kMoonDevSize, 0) != 0 ||
      ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return std::unexpected(IoError::last());
  // The nodes work because NODEV is not set on this mount.
  UniqueFd dev(::fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC));
  if (!dev) return std::unexpected(IoError::last());
  const int d = dev.get();
  for (const Node& n : kCharacterDevices) {
    if (!node(d, n.name, S_IFCHR | 0666, makedev(n.major, n.minor))) return std::unexpected(IoError::last());
  }
  if (disk &&
      (!node(d, "vda", S_IFBLK | 0660, *disk) || ::fchownat(d, "vda", ids.uid, ids.gid, AT_SYMLINK_NOFOLLOW) != 0))
    return std::unexpected(IoError::last());
  UniqueFd console(::openat(d, "console", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!console) return std::unexpected(IoError::last());
  // Only the file is needed, as a mount point, so its descriptor is closed at once.
  console.reset();
  for (const char* dir : {"pts", "shm"}) {
    if (::mkdirat(d, dir, 0755) != 0) return std::unexpected(IoError::last());
  }
  for (const Link& link : kLinks) {
    if (::symlinkat(link.target, d, link.name) != 0) return std::unexpected(IoError::last());
  }
  // This runs last, so the moon's root owns only the top directory and vda; every other entry
  // stays with its creator.
  if (::fchownat(d, "", ids.uid, ids.gid, AT_EMPTY_PATH) != 0) return std::unexpected(IoError::last());
  return dev;
}

std::expected<UniqueFd, IoError> detach_tree(int dirfd, const char* path, uint64_t attributes) {
  const unsigned flags = OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | (*path ? 0u : unsigned{AT_EMPTY_PATH});
  UniqueFd tree(::open_tree(dirfd, path, flags));
  if (!tree) return std::unexpected(IoError::last());
  if (attributes != 0) {
    mount_attr attr{};
    attr.attr_set = attributes;
    // AT_RECURSIVE applies the attributes to every mount in the copy, not only its top.
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
      return std::unexpected(IoError::last());
  }
  return tree;
}

}  // namespace verdanook::vzl::process
