#include "common/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/fs_sys.h"
#include "common/unique_fd.h"

namespace verdanook::common {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int unlink_entry(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

int remove_at(int parent, const char* name) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return unlink_entry(parent, name);

  UniqueFd fd(::openat(parent, name, kDirectoryFlags));
  if (!fd && errno == EACCES) {
    // Not even listable (mode 0000 or 0300): add the owner's bits by name.
    // AT_SYMLINK_NOFOLLOW keeps a link swapped in meanwhile from passing the
    // change on to its target.
    if (::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
      fd.reset(::openat(parent, name, kDirectoryFlags));
    } else {
      errno = EACCES;
    }
  }
  if (!fd) {
    const int code = errno;
    if (code == ENOENT) return 0;
    // Replaced by a file or a link since the status call: remove that instead.
    if (code == ENOTDIR || code == ELOOP) return unlink_entry(parent, name);
    return code;
  }

  int first = 0;
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) return errno;
  if ((now.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(fd.get(), (now.st_mode & 07777) | S_IRWXU) != 0) first = errno;

  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return errno;
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0 && first == 0) first = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  for (const std::string& child : names) {
    const int rc = remove_at(::dirfd(dir), child.c_str());
    if (rc != 0 && first == 0) first = rc;
  }
  ::closedir(dir);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

}  // namespace

int remove_tree_at(int dir_fd, std::string_view name) {
  if (has_nul(name)) return EINVAL;
  return remove_at(dir_fd, std::string(name).c_str());
}

}  // namespace verdanook::common
