#include "core/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/fs_sys.h"
#include "common/path_components.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "core/tree_descriptors.h"

namespace verdanook::core {

namespace {

using common::UniqueFd;

// O_NONBLOCK and O_NOCTTY: a FIFO or terminal swapped in between the status
// call and the open must not block or become our terminal; the recheck after
// the open then reports the change.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::unexpected<Error> entry_changed(const std::string& relative) {
  return std::unexpected(
      Error::invalid_snapshot("filesystem entry changed during capture: " + common::lossy_utf8(relative)));
}

// The directory's names other than "." and "..", sorted by their bytes.
Result<std::vector<std::string>> list_names(int dir_fd) {
  int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0 && errno == ENOENT) list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return last_io_failure();
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    const int code = errno;
    ::close(list_fd);
    return io_failure(code);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return io_failure(code);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> read_link_at(int dir_fd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (n < 0) return last_io_failure();
    // A result that fills the buffer may have been cut short.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The walk's result: entries and excluded paths, unsorted.
struct CaptureOutput {
  std::vector<TreeEntry> entries;
  std::vector<std::string> excluded_paths;
};

// One directory of the walk: open, listed, and visited up to `next`.
struct Level {
  UniqueFd fd;
  // Its entry in the output, whose path is the directory's relative path
  // (kRoot for the root, whose relative path is empty). An index, not a
  // copy: deep trees would otherwise hold every path twice.
  size_t entry;
  std::vector<std::string> names;
  size_t next = 0;
};
constexpr size_t kRoot = std::numeric_limits<size_t>::max();

// Visits the tree below `root` depth first, each directory's names in byte
// order, a subdirectory's contents right after its own entry: the order the
// store sees the files in. An explicit stack of open levels instead of
// recursion, so the depth costs descriptors and heap, never call stack.
Result<void> walk_tree(ObjectStore::PutBatch& batch, const CapturePolicy& policy, UniqueFd root, CaptureOutput& out) {
  static const std::string kRootPath;
  std::vector<Level> stack;
  {
    Result<std::vector<std::string>> names = list_names(root.get());
    if (!names) return std::unexpected(names.error());
    stack.push_back(Level{std::move(root), kRoot, std::move(*names)});
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    const int dir_fd = level.fd.get();
    const std::string name = std::move(level.names[level.next++]);
    // Valid only until the next entry is added.
    const std::string& relative = level.entry == kRoot ? kRootPath : out.entries[level.entry].path;
    // Names from a listing are single normal components and `relative` is
    // already portable, so `path` below is `child` itself once checked.
    const std::string child = common::join_path(relative, name);
    Result<std::string> path = portable_path(child);
    if (!path) return std::unexpected(path.error());
    struct stat listed;
    if (::fstatat(dir_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) return last_io_failure();

    if (S_ISDIR(listed.st_mode)) {
      UniqueFd sub(::openat(dir_fd, name.c_str(), kTreeDirectoryFlags));
      if (!sub) return last_io_failure();
      struct stat opened;
      if (::fstat(sub.get(), &opened) != 0) return last_io_failure();
      if (!same_object(listed, opened) || !S_ISDIR(opened.st_mode)) return entry_changed(child);
      if (policy.excludes(relative, name)) {
        out.excluded_paths.push_back(std::move(*path));
        continue;
      }
      out.entries.push_back(TreeEntry{std::move(*path), opened.st_mode & 0777u, DirectoryKind{}});
      Result<std::vector<std::string>> names = list_names(sub.get());
      if (!names) return std::unexpected(names.error());
      stack.push_back(Level{std::move(sub), out.entries.size() - 1, std::move(*names)});
    } else if (S_ISLNK(listed.st_mode)) {
      Result<std::string> target = read_link_at(dir_fd, name.c_str());
      if (!target) return std::unexpected(target.error());
      struct stat again;
      if (::fstatat(dir_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) return last_io_failure();
      if (!same_object(listed, again) || !S_ISLNK(again.st_mode)) return entry_changed(child);
      if (Result<void> safe = validate_symlink(*path, *target); !safe) return safe;
      if (!common::is_valid_utf8(*target)) return std::unexpected(Error::non_utf8_path(std::move(*target)));
      out.entries.push_back(TreeEntry{std::move(*path), again.st_mode & 0777u, SymlinkKind{std::move(*target)}});
    } else if (S_ISREG(listed.st_mode)) {
      UniqueFd file(::openat(dir_fd, name.c_str(), kFileFlags));
      if (!file) return last_io_failure();
      struct stat opened;
      if (::fstat(file.get(), &opened) != 0) return last_io_failure();
      if (!same_object(listed, opened) || !S_ISREG(opened.st_mode)) return entry_changed(child);
      Result<std::pair<Digest, uint64_t>> stored = batch.put_file(file.get());
      if (!stored) return std::unexpected(stored.error());
      out.entries.push_back(
          TreeEntry{std::move(*path), opened.st_mode & 0777u, FileKind{stored->first, stored->second}});
    } else {
      return std::unexpected(Error::unsupported_file_type(child));
    }
  }
  return {};
}

}  // namespace

bool CapturePolicy::excludes(std::string_view listed, std::string_view name) const {
  return any_depth.contains(name) || (listed.empty() && root_only.contains(name));
}

Snapshotter Snapshotter::create(const ObjectStore& store) {
  CapturePolicy policy;
  policy.any_depth = {"node_modules", "target", ".venv", "venv", "__pycache__"};
  return Snapshotter(store, std::move(policy));
}

Result<TreeSnapshot> Snapshotter::capture(std::string_view root) const { return capture_at(AT_FDCWD, root, root); }

Result<TreeSnapshot> Snapshotter::capture_at(int dir_fd, std::string_view name, std::string_view shown) const {
  ObjectStore::PutBatch batch(*store_);
  Result<TreeSnapshot> snapshot = capture_at(dir_fd, name, shown, batch);
  if (!snapshot) return snapshot;
  if (Result<void> committed = batch.commit(); !committed) return std::unexpected(committed.error());
  return snapshot;
}

Result<TreeSnapshot> Snapshotter::capture_at(int dir_fd, std::string_view name, std::string_view shown,
                                             ObjectStore::PutBatch& batch) const {
  raise_descriptor_limit();
  if (common::has_nul(name)) return io_failure(EINVAL);
  const std::string root_name(name);
  UniqueFd fd(::openat(dir_fd, root_name.c_str(), kTreeDirectoryFlags));
  if (!fd) {
    // The root is named: it is the one path the caller gave.
    const auto root_failure = [&](int code) {
      return std::unexpected(Error::io(common::IoError::at_path(code, std::string(shown))));
    };
    const int code = errno;
    if (code != ENOTDIR) return root_failure(code);
    // Linux reports a link refused by O_NOFOLLOW with O_DIRECTORY as ENOTDIR;
    // a linked root is a failure to open, not a file in the way.
    struct stat st;
    if (::fstatat(dir_fd, root_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return root_failure(ELOOP);
    }
    return std::unexpected(Error::invalid_snapshot("capture root is not a directory: " + common::lossy_utf8(shown)));
  }

  CaptureOutput out;
  if (Result<void> walked = walk_tree(batch, policy_, std::move(fd), out); !walked) {
    return std::unexpected(walked.error());
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  std::sort(out.excluded_paths.begin(), out.excluded_paths.end());

  TreeSnapshot snapshot;
  snapshot.schema_version = TreeSnapshot::kSchemaVersion;
  snapshot.entries = std::move(out.entries);
  snapshot.excluded_paths = std::move(out.excluded_paths);
  if (Result<void> valid = snapshot.validate(); !valid) return std::unexpected(valid.error());
  return snapshot;
}

}  // namespace verdanook::core
