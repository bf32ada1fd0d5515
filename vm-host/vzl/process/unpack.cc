/*
 * Writes the entries of an initramfs into a directory tree under rootfd, one entry per
 * unpack_entry call, each opened from its parent directory through open_beneath. An entry's parent
 * must already exist, so entries must come parents first. A name of another kind is removed before
 * the entry is made; files and directories are created with narrow permissions, then given their
 * owner and then their mode. Device nodes are skipped. errno is kept across the closing of
 * descriptors, so a failing call leaves the errno of its failed step.
 */
#include "vm-host/vzl/process/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vm-host/vzl/process/beneath.h"

namespace verdanook::vzl::process {
namespace {

// Permission bits with setuid, setgid and sticky; the type bits are left out.
constexpr mode_t kPermissionBits = 07777;

// Closes `fd` keeping errno, and passes `ok` on.
bool close_keeping_errno(int fd, bool ok) {
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  errno = saved;
  return ok;
}

// The directory `parent` beneath `rootfd`.
int open_parent(int rootfd, const std::string& parent) {
  // An empty parent is the root itself; it is duplicated so that closing it leaves rootfd open.
  if (parent.empty()) return ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
  return open_beneath(rootfd, parent.c_str(), O_PATH | O_DIRECTORY);
}

// Removes whatever is called `name` (an empty directory too), as the
// kernel's unpacker does before it makes an entry of another kind.
void clear_name(int dir, const char* name) {
  // unlinkat without flags fails with EISDIR on a directory, which is then removed only if empty;
  // a missing name is left as it is.
  if (::unlinkat(dir, name, 0) != 0 && errno == EISDIR) ::unlinkat(dir, name, AT_REMOVEDIR);
}

// The real directory `name` in `dir`, opened; made when missing, and in
// place of anything else of that name.
int directory_entry(int dir, const char* name) {
  // An existing real directory is reused with its contents; a symlink (ELOOP) or a non-directory
  // (ENOTDIR) in its place is removed and made again.
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open_beneath(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  clear_name(dir, name);
  if (::mkdirat(dir, name, 0700) != 0) return -1;
  return open_beneath(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Owner first: changing it clears set-id bits that the mode then sets.
bool own_and_mode(int fd, const InitramfsEntry& e) {
  // For mode 04755, chown first clears setuid on a file and chmod then sets it again; the other
  // order would lose it.
  return ::fchown(fd, e.uid, e.gid) == 0 && ::fchmod(fd, e.mode & kPermissionBits) == 0;
}

}  // namespace

// Short writes are continued and EINTR retried; a zero-byte write counts as failure, and empty
// data succeeds at once.
bool write_whole(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool unpack_entry(int rootfd, const InitramfsEntry& e) {
  // An empty name is the root directory: only its owner and mode are applied.
  if (e.name.empty()) {
    const int fd = ::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 && close_keeping_errno(fd, own_and_mode(fd, e));
  }
  const int type = static_cast<int>(e.mode & S_IFMT);
  // Character and block device nodes are skipped and count as success.
  if (type == S_IFCHR || type == S_IFBLK) return true;
  const int dir = open_parent(rootfd, e.parent);
  if (dir < 0) return false;
  const char* name = e.name.c_str();
  bool ok = false;
  switch (type) {
    case S_IFDIR: {
      const int fd = directory_entry(dir, name);
      ok = fd >= 0 && close_keeping_errno(fd, own_and_mode(fd, e));
      break;
    }
    case S_IFREG: {
      clear_name(dir, name);
      // O_EXCL after clear_name makes a name that reappeared in between fail instead of being
      // written through.
      const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      ok = fd >= 0 && close_keeping_errno(fd, write_whole(fd, e.data) && own_and_mode(fd, e));
      break;
    }
    case S_IFLNK:
      clear_name(dir, name);
      // AT_SYMLINK_NOFOLLOW gives the link itself its owner, not its target; a link's mode is not
      // applied.
      ok = ::symlinkat(e.data.c_str(), dir, name) == 0 && ::fchownat(dir, name, e.uid, e.gid, AT_SYMLINK_NOFOLLOW) == 0;
      break;
    case S_IFIFO:
    case S_IFSOCK:
      clear_name(dir, name);
      ok = ::mknodat(dir, name, static_cast<mode_t>(type) | (e.mode & kPermissionBits), 0) == 0 &&
           ::fchownat(dir, name, e.uid, e.gid, AT_SYMLINK_NOFOLLOW) == 0;
      break;
    default: errno = EINVAL; break;
  }
  return close_keeping_errno(dir, ok);
}

// Splits the path on '/', skipping repeated slashes: "a//b/" makes a, then b. A leading slash
// gives an empty part and fails with EINVAL, as does a part of 256 characters or more; an empty
// path succeeds and makes nothing.
bool make_dirs_beneath(int rootfd, const std::string& path) {
  int dir = ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return false;
  const char* p = path.c_str();
  char part[256];
  while (*p) {
    size_t n = 0;
    while (p[n] && p[n] != '/') ++n;
    if (n == 0 || n >= sizeof part) {
      errno = EINVAL;
      return close_keeping_errno(dir, false);
    }
    std::memcpy(part, p, n);
    part[n] = '\0';
    p += n;
    while (*p == '/') ++p;
    if (::mkdirat(dir, part, 0755) != 0 && errno != EEXIST) return close_keeping_errno(dir, false);
    // Each part is opened beneath the one before it, so the walk never resolves the whole path at
    // once.
    const int next = open_beneath(dir, part, O_PATH | O_DIRECTORY);
    ::close(dir);
    if (next < 0) return false;
    dir = next;
  }
  return close_keeping_errno(dir, true);
}

}  // namespace verdanook::vzl::process
