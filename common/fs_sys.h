// The two file operations whose durable form differs between platforms, the
// whole-file lock, and the guard every path-taking system call goes through.
//
// Linux: full_sync is fsync (which flushes the device cache on ext4, xfs and
// btrfs with barriers), rename_noreplace_at is renameat2(RENAME_NOREPLACE).
// macOS: fcntl(F_FULLFSYNC) and renameatx_np(RENAME_EXCL). There is never a
// plain-rename fallback: a missing facility fails with ENOSYS.
//
// All functions return 0 or an errno value; they are plain calls, safe from
// any thread.
#pragma once

#include <string_view>

namespace verdanook::common {

// True when `s` holds a NUL byte: such a path would be cut short by the
// system call, so every wrapper refuses it with EINVAL.
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Flushes `fd` (file or directory) to the device. Retries on EINTR only;
// any other failure is returned and must not be retried.
int full_sync(int fd);

// Renames old_path (relative to old_dir) to new_path (relative to new_dir)
// unless new_path exists (EEXIST, nothing changed). Syncs nothing.
// Either path holding a NUL fails with EINVAL before any system call.
// EINVAL from the system means the file system lacks the flag.
int rename_noreplace_at(int old_dir, std::string_view old_path, int new_dir, std::string_view new_path);

// Opens the directory at `path` (following links), full-syncs it, closes
// it. A path holding a NUL fails with EINVAL.
int sync_directory(std::string_view path);

// Waits for an exclusive flock on `fd`, retrying EINTR only. The lock lives
// with the open file description: closing the last descriptor releases it.
int lock_exclusive(int fd);

}  // namespace verdanook::common
