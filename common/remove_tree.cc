#include "common/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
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

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A directory being emptied: its open listing, the names read from it, and
// the next of them to remove.
struct Level {
  std::unique_ptr<DIR, DirCloser> dir;
  std::string name;  // in the directory above
  std::vector<std::string> names;
  size_t next = 0;
};

// Removes `name` in `parent` when it is not a directory. A directory is
// opened with the owner's bits added and listed, and returned for emptying.
// Failures go to `note`.
template <class Note>
std::optional<Level> enter(int parent, std::string name, Note& note) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    note(unlink_entry(parent, name.c_str()));
    return std::nullopt;
  }

  UniqueFd fd(::openat(parent, name.c_str(), kDirectoryFlags));
  if (!fd && errno == EACCES) {
    // Not even listable (mode 0000 or 0300): add the owner's bits by name.
    // AT_SYMLINK_NOFOLLOW keeps a link swapped in meanwhile from passing the
    // change on to its target.
    if (::fchmodat(parent, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
      fd.reset(::openat(parent, name.c_str(), kDirectoryFlags));
    } else {
      errno = EACCES;
    }
  }
  if (!fd) {
    const int code = errno;
    // Replaced by a file or a link since the status call: remove that instead.
    if (code == ENOTDIR || code == ELOOP) {
      note(unlink_entry(parent, name.c_str()));
    } else if (code != ENOENT) {
      note(code);
    }
    return std::nullopt;
  }

  struct stat now;
  if (::fstat(fd.get(), &now) != 0) {
    note(errno);
    return std::nullopt;
  }
  if ((now.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(fd.get(), (now.st_mode & 07777) | S_IRWXU) != 0) note(errno);

  Level level{std::unique_ptr<DIR, DirCloser>(::fdopendir(fd.get())), std::move(name), {}, 0};
  if (!level.dir) {
    note(errno);
    return std::nullopt;
  }
  fd.release();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(level.dir.get());
    if (!e) {
      note(errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) level.names.emplace_back(e->d_name);
  }
  return level;
}

}  // namespace

int remove_tree_at(int dir_fd, std::string_view name) {
  if (has_nul(name)) return EINVAL;
  int first = 0;
  auto note = [&first](int code) {
    if (first == 0) first = code;
  };
  // Depth first with an explicit stack of open levels: the depth of the tree
  // costs descriptors and heap, never call stack.
  std::vector<Level> stack;
  if (std::optional<Level> top = enter(dir_fd, std::string(name), note)) stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next < level.names.size()) {
      const int parent = ::dirfd(level.dir.get());
      std::string child = std::move(level.names[level.next++]);
      if (std::optional<Level> sub = enter(parent, std::move(child), note)) stack.push_back(std::move(*sub));
      continue;
    }
    const std::string emptied = std::move(level.name);
    stack.pop_back();
    const int parent = stack.empty() ? dir_fd : ::dirfd(stack.back().dir.get());
    if (::unlinkat(parent, emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
  }
  return first;
}

}  // namespace verdanook::common
