/*
 * Takes the session data disk lease. It refuses a path containing a zero byte, opens the file
 * read-write without following a final link, and requires a regular file. It then takes an
 * exclusive flock without waiting, and only after that reads the Btrfs magic at its fixed offset.
 * Each failure returns an invalid-configuration error, and the UniqueFd closes the descriptor,
 * which also drops the lock. A success moves the descriptor into the lease.
 */
#include "vm-host/data_disk_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace verdanook::vm_host {

std::expected<DataDiskLease, ZuziError> DataDiskLease::take(const std::string& path) {
  using common::UniqueFd;
  auto fail = [](std::string message) { return std::unexpected(ZuziError::invalid_configuration(std::move(message))); };
  // A zero byte would make open(2) see a shorter path than the one named.
  if (path.find('\0') != std::string::npos)
    return fail("Cannot open the session data disk: " + common::os_error_text(EINVAL));
  UniqueFd fd;
  do {
    // O_NOFOLLOW makes a link as the last component fail with ELOOP; opening a directory
    // read-write fails with EISDIR.
    fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return fail("Cannot open the session data disk: " + common::os_error_text(errno));
  struct stat st{};
  // fstat checks the descriptor already open, not the path again, so the file checked is the one
  // that will be locked.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Session data disk must be a regular file");
  int locked;
  // LOCK_NB makes a disk held by another lease fail at once with "already attached" instead of
  // blocking; only EINTR retries.
  while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) return fail("Session data disk is already attached");
  char magic[kBtrfsMagic.size()];
  ssize_t n;
  while ((n = ::pread(fd.get(), magic, sizeof magic, kBtrfsMagicOffset)) < 0 && errno == EINTR) {
  }
  // A file that ends before the 8 magic bytes yields a short read (n < 8) and is refused like one
  // with the wrong bytes.
  if (n != static_cast<ssize_t>(sizeof magic) || std::string_view(magic, sizeof magic) != kBtrfsMagic)
    return fail("Session data disk is not a raw Btrfs filesystem");
  return DataDiskLease(std::move(fd));
}

}  // namespace verdanook::vm_host
