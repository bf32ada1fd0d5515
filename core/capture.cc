#include "core/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "common/fs_sys.h"
#include "common/path_components.h"
#include "common/random.h"
#include "common/remove_tree.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "core/atomic_fs.h"

namespace verdanook::core {

namespace {

using common::UniqueFd;

constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK and O_NOCTTY: a FIFO or terminal swapped in between the status
// call and the open must not block or become our terminal; the recheck after
// the open then reports the change.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr size_t kTemporaryNameLength = 6;
constexpr int kTemporaryNameAttempts = 100;
constexpr size_t kCopyChunk = 1 << 16;
// Written files and finished directories held open before they are synced
// together (see SyncBatch); far below any usual descriptor limit even with
// one descriptor per directory level beside them.
constexpr size_t kSyncBatch = 128;

// Walks and restores hold one descriptor per level of depth; a deep tree must
// not run into the default soft limit while the hard limit allows more.
void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

std::string join_relative(const std::string& relative, std::string_view name) {
  if (relative.empty()) return std::string(name);
  std::string out;
  out.reserve(relative.size() + 1 + name.size());
  out += relative;
  out += '/';
  out += name;
  return out;
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::unexpected<Error> entry_changed(const std::string& relative) {
  return std::unexpected(Error::invalid_snapshot("filesystem entry changed during capture: " +
                                                 common::lossy_utf8(relative)));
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

bool is_safe_entry_path(std::string_view path) {
  return !common::has_nul(path) && common::all_normal_components(path);
}

// The open directories along the previous entry's parent chain. Entries come
// in sorted order, so consecutive ones share most of the chain and each costs
// only the components where it differs, never a walk from the root.
class DirectoryChain {
 public:
  explicit DirectoryChain(int root) : root_(root) {}

  // The directory made of `parts`, below the root. With `create`, missing
  // directories are made (mode 0777 less the umask). Never follows a link.
  Result<int> open(std::span<const common::Component> parts, bool create) {
    size_t shared = 0;
    while (shared < names_.size() && shared < parts.size() && names_[shared] == parts[shared].text) ++shared;
    names_.resize(shared);
    fds_.resize(shared);
    for (size_t i = shared; i < parts.size(); ++i) {
      const int parent = i == 0 ? root_ : fds_[i - 1].get();
      const std::string name(parts[i].text);
      int fd = ::openat(parent, name.c_str(), kDirectoryFlags);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return last_io_failure();
        fd = ::openat(parent, name.c_str(), kDirectoryFlags);
      }
      if (fd < 0) return last_io_failure();
      names_.push_back(name);
      fds_.emplace_back(fd);
    }
    return parts.empty() ? root_ : fds_.back().get();
  }

 private:
  int root_;
  std::vector<std::string> names_;
  std::vector<UniqueFd> fds_;
};

// An entry's path split into its parent's components and its own name.
struct SplitPath {
  std::vector<common::Component> parts;
  std::span<const common::Component> parent() const { return std::span(parts).first(parts.size() - 1); }
  std::string name() const { return std::string(parts.back().text); }
};

Result<SplitPath> split_entry_path(const std::string& path) {
  if (!is_safe_entry_path(path)) return std::unexpected(Error::unsafe_path(path));
  return SplitPath{common::path_components(path)};
}

Result<void> copy_contents(int from, int to) {
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunk * 16, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // Not offered between these two files: plain reads and writes will do.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        return last_io_failure();
      }
      kernel_copy = false;
      buffer.resize(kCopyChunk);
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_io_failure();
    }
    if (n == 0) return {};
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_io_failure();
      }
      done += static_cast<size_t>(w);
    }
  }
}

Result<void> sync_fd(int fd) {
  if (const int rc = common::full_sync(fd); rc != 0) return io_failure(rc);
  return {};
}

// On ext4 every fsync commits the journal transaction running at the time.
// Syncing each entry as soon as it is written pays one commit per entry;
// syncing a batch after all of it is written lets the first sync commit the
// whole batch's metadata, and the others mostly flush data.
class SyncBatch {
 public:
  SyncBatch() {
    // Under a low descriptor limit (the raise can fail), smaller batches
    // leave room for the directory chain and the store's descriptors.
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      capacity_ = std::clamp<size_t>(limit.rlim_cur / 8, 1, kSyncBatch);
    }
  }

  // Holds `fd` until the batch is full, then syncs the whole batch.
  Result<void> add(UniqueFd fd) {
    fds_.push_back(std::move(fd));
    return fds_.size() < capacity_ ? Result<void>() : flush();
  }

  // Full-syncs every held descriptor in order and closes them all; the first
  // failure wins.
  Result<void> flush() {
    Result<void> result;
    for (const UniqueFd& fd : fds_) {
      result = sync_fd(fd.get());
      if (!result) break;
    }
    fds_.clear();
    return result;
  }

 private:
  size_t capacity_ = kSyncBatch;
  std::vector<UniqueFd> fds_;
};

// Writes the file and hands its open descriptor to `batch`, which syncs it.
Result<void> write_file(const ObjectStore& store, int dir_fd, const std::string& name, const TreeEntry& entry,
                        const FileKind& file, SyncBatch& batch) {
  // Verified before the file exists, so a missing or altered object never
  // leaves a partly written file behind.
  Result<UniqueFd> source = store.open_verified(file.digest);
  if (!source) return std::unexpected(source.error());
  // O_EXCL: two snapshot paths naming one file ("x//y", "x/y") fail the
  // restore instead of the second silently replacing the first.
  UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return last_io_failure();
  if (Result<void> copied = copy_contents(source->get(), out.get()); !copied) return copied;
#ifdef __linux__
  // Starts writeback, and with it ext4's delayed block allocation, now: the
  // batch's first sync then commits every file's allocation at once. A
  // failure shows up in the sync.
  ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  // Permission bits only: set-id and sticky bits from a snapshot are never
  // trusted.
  if (::fchmod(out.get(), entry.mode & 0777) != 0) return last_io_failure();
  return batch.add(std::move(out));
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

Result<TreeSnapshot> Snapshotter::capture(std::string_view root) const { return capture_tree(*store_, policy_, root); }

Result<TreeSnapshot> capture_tree(const ObjectStore& store, const CapturePolicy& policy, std::string_view root) {
  raise_descriptor_limit();
  if (common::has_nul(root)) return io_failure(EINVAL);
  const std::string root_path(root);
  UniqueFd fd(::open(root_path.c_str(), kDirectoryFlags));
  if (!fd) {
    const int code = errno;
    if (code != ENOTDIR) return io_failure(code);
    // Linux reports a link refused by O_NOFOLLOW with O_DIRECTORY as ENOTDIR;
    // a linked root is a failure to open, not a file in the way.
    struct stat st;
    if (::fstatat(AT_FDCWD, root_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return io_failure(ELOOP);
    }
    return std::unexpected(
        Error::invalid_snapshot("capture root is not a directory: " + common::lossy_utf8(root_path)));
  }

  CaptureOutput out;
  if (Result<void> walked = capture_directory(store, policy, fd.get(), std::string(), out); !walked) {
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

Result<void> capture_directory(const ObjectStore& store, const CapturePolicy& policy, int dir_fd,
                               const std::string& relative, CaptureOutput& out) {
  Result<std::vector<std::string>> names = list_names(dir_fd);
  if (!names) return std::unexpected(names.error());

  for (const std::string& name : *names) {
    const std::string child = join_relative(relative, name);
    Result<std::string> path = portable_path(child);
    if (!path) return std::unexpected(path.error());
    struct stat listed;
    if (::fstatat(dir_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) return last_io_failure();

    if (S_ISDIR(listed.st_mode)) {
      UniqueFd sub(::openat(dir_fd, name.c_str(), kDirectoryFlags));
      if (!sub) return last_io_failure();
      struct stat opened;
      if (::fstat(sub.get(), &opened) != 0) return last_io_failure();
      if (!same_object(listed, opened) || !S_ISDIR(opened.st_mode)) return entry_changed(child);
      if (policy.excludes(relative, name)) {
        out.excluded_paths.push_back(std::move(*path));
        continue;
      }
      out.entries.push_back(TreeEntry{std::move(*path), opened.st_mode & 0777u, DirectoryKind{}});
      if (Result<void> walked = capture_directory(store, policy, sub.get(), child, out); !walked) return walked;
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
      Result<std::pair<Digest, uint64_t>> stored = store.put_reader_with_length(file.get());
      if (!stored) return std::unexpected(stored.error());
      out.entries.push_back(TreeEntry{std::move(*path), opened.st_mode & 0777u, FileKind{stored->first, stored->second}});
    } else {
      return std::unexpected(Error::unsupported_file_type(child));
    }
  }
  return {};
}

Result<void> materialize(const ObjectStore& store, const std::vector<TreeEntry>& entries, int target_fd) {
  raise_descriptor_limit();

  // Pass 1: every directory, with the umask's mode for now so that the
  // following passes can write into it.
  {
    DirectoryChain chain(target_fd);
    for (const TreeEntry& entry : entries) {
      Result<SplitPath> split = split_entry_path(entry.path);
      if (!split) return std::unexpected(split.error());
      if (!entry.is_directory()) continue;
      Result<int> parent = chain.open(split->parent(), true);
      if (!parent) return std::unexpected(parent.error());
      const std::string name = split->name();
      if (::mkdirat(*parent, name.c_str(), 0777) != 0) {
        const int code = errno;
        struct stat st;
        const bool is_directory = code == EEXIST && ::fstatat(*parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISDIR(st.st_mode);
        if (!is_directory) return io_failure(code);
      }
    }
  }

  // Pass 2: files and links, in list order.
  {
    DirectoryChain chain(target_fd);
    SyncBatch batch;
    for (const TreeEntry& entry : entries) {
      Result<SplitPath> split = split_entry_path(entry.path);
      if (!split) return std::unexpected(split.error());
      if (entry.is_directory()) continue;
      Result<int> parent = chain.open(split->parent(), true);
      if (!parent) return std::unexpected(parent.error());
      const std::string name = split->name();
      if (const auto* file = std::get_if<FileKind>(&entry.kind)) {
        if (Result<void> written = write_file(store, *parent, name, entry, *file, batch); !written) return written;
      } else {
        const std::string& target = std::get<SymlinkKind>(entry.kind).target;
        if (common::has_nul(target)) return io_failure(EINVAL);
        if (::symlinkat(target.c_str(), *parent, name.c_str()) != 0) return last_io_failure();
      }
    }
    if (Result<void> synced = batch.flush(); !synced) return synced;
  }

  // Pass 3: directory modes, children before parents, so a read-only
  // directory is finished only after everything inside it. The batch keeps
  // the descriptor that was opened before the fchmod: a 0000 directory could
  // not be opened again by its unprivileged owner.
  {
    DirectoryChain chain(target_fd);
    SyncBatch batch;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      Result<SplitPath> split = split_entry_path(it->path);
      if (!split) return std::unexpected(split.error());
      if (!it->is_directory()) continue;
      Result<int> parent = chain.open(split->parent(), false);
      if (!parent) return std::unexpected(parent.error());
      UniqueFd dir(::openat(*parent, split->name().c_str(), kDirectoryFlags));
      if (!dir) return last_io_failure();
      if (::fchmod(dir.get(), it->mode & 0777) != 0) return last_io_failure();
      if (Result<void> added = batch.add(std::move(dir)); !added) return added;
    }
    if (Result<void> synced = batch.flush(); !synced) return synced;
  }

  return sync_fd(target_fd);
}

Result<void> Snapshotter::restore(const TreeSnapshot& snapshot, std::string_view destination) const {
  if (Result<void> valid = snapshot.validate(); !valid) return valid;
  if (common::has_nul(destination)) return io_failure(EINVAL);
  const std::string dest(destination);
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0) {
    return std::unexpected(Error::invalid_snapshot("restore destination already exists: " + common::lossy_utf8(dest)));
  }
  if (errno != ENOENT) return last_io_failure();

  std::optional<std::string> parent = common::parent_path(dest);
  const std::string parent_dir = parent && !parent->empty() ? *parent : std::string(".");
  if (auto made = atomic_fs::create_dir_all_durable(parent_dir); !made) return std::unexpected(Error::io(made.error()));
  UniqueFd pfd(::open(parent_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return last_io_failure();

  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = ".tmp" + common::random_alnum(kTemporaryNameLength);
    // mkdirat, not mkdtemp: the restored root keeps 0777 less the umask.
    if (::mkdirat(pfd.get(), temporary.c_str(), 0777) == 0) break;
    const int code = errno;
    if (code != EEXIST || attempt + 1 == kTemporaryNameAttempts) {
      std::string shown = temporary;
      if (parent && !parent->empty()) shown = (parent->back() == '/' ? *parent : *parent + "/") + temporary;
      return std::unexpected(Error::io(common::IoError::at_path(code, std::move(shown))));
    }
  }

  Result<void> built = [&]() -> Result<void> {
    UniqueFd root(::openat(pfd.get(), temporary.c_str(), kDirectoryFlags));
    if (!root) return last_io_failure();
    return materialize(*store_, snapshot.entries, root.get());
  }();
  if (!built) {
    common::remove_tree_at(pfd.get(), temporary);
    return built;
  }

  // A destination without a final name ("x/..") is renamed to by its path.
  const std::optional<std::string_view> final_name = common::file_name(dest);
  const int to_dir = final_name ? pfd.get() : AT_FDCWD;
  const std::string to_name = final_name ? std::string(*final_name) : dest;
  if (const int rc = common::rename_noreplace_at(pfd.get(), temporary, to_dir, to_name); rc != 0) {
    common::remove_tree_at(pfd.get(), temporary);
    if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(Error::destination_exists(dest));
    }
    return io_failure(rc);
  }
  return sync_fd(pfd.get());
}

}  // namespace verdanook::core
