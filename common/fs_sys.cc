/*
 * Wraps the durable sync, the no-replace rename, the directory sync and flock, choosing macOS or
 * Linux calls at compile time and returning 0 or errno. sync_directory builds on full_sync.
 */
#include "common/fs_sys.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#ifdef __APPLE__
#include <dlfcn.h>
#endif

namespace verdanook::common {

int full_sync(int fd) {
  for (;;) {
#ifdef __APPLE__
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int rename_noreplace_at(int old_dir, std::string_view old_path, int new_dir, std::string_view new_path) {
  if (has_nul(old_path) || has_nul(new_path)) return EINVAL;
  const std::string from(old_path), to(new_path);
#ifdef __APPLE__
  using Fn = int (*)(int, const char*, int, const char*, unsigned);
  // The symbol is looked up once, on first use, and kept. When it is absent, every call fails with
  // ENOSYS and never falls back to a plain rename.
  static const Fn fn = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, "renameatx_np"));
  if (!fn) return ENOSYS;
  constexpr unsigned kRenameExcl = 0x4;
  return fn(old_dir, from.c_str(), new_dir, to.c_str(), kRenameExcl) == 0 ? 0 : errno;
#else
  return ::renameat2(old_dir, from.c_str(), new_dir, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
#endif
}

int sync_directory(std::string_view path) {
  if (has_nul(path)) return EINVAL;
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The descriptor is closed whatever the sync returned; only the sync's result is reported.
  const int rc = full_sync(fd);
  ::close(fd);
  return rc;
}

int lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace verdanook::common
