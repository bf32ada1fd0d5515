#include "core/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "common/fd_io.h"
#include "common/fs_sys.h"
#include "common/path_components.h"
#include "common/random.h"
#include "common/remove_tree.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "core/atomic_fs.h"
#include "core/capture.h"
#include "core/limits.h"
#include "core/sync_batch.h"
#include "core/tree_descriptors.h"
#include "core/verify_ahead.h"

namespace verdanook::core {

namespace {

using common::UniqueFd;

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
      int fd = ::openat(parent, name.c_str(), kTreeDirectoryFlags);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return last_io_failure();
        fd = ::openat(parent, name.c_str(), kTreeDirectoryFlags);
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
  if (!common::is_safe_relative_path(path)) return std::unexpected(Error::unsafe_path(path));
  return SplitPath{common::path_components(path)};
}

Result<void> copy_contents(int from, int to) {
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kKernelCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // Not offered between these two files: plain reads and writes will do.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        return last_io_failure();
      }
      kernel_copy = false;
      buffer.resize(kIoChunk);
    }
    auto n = common::read_some(from, buffer.data(), buffer.size());
    if (!n) return std::unexpected(Error::io(std::move(n).error()));
    if (*n == 0) return {};
    if (auto w = common::write_all(to, std::string_view(buffer.data(), *n)); !w) {
      return std::unexpected(Error::io(std::move(w).error()));
    }
  }
}

Result<void> sync_fd(int fd) {
  if (const int rc = common::full_sync(fd); rc != 0) return io_failure(rc);
  return {};
}

// Writes the file and hands its open descriptor to `batch`, which syncs it.
Result<void> write_file(VerifyAhead& objects, int dir_fd, const std::string& name, const TreeEntry& entry,
                        SyncBatch& batch) {
  // Verified before the file exists, so a missing or altered object never
  // leaves a partly written file behind.
  Result<UniqueFd> source = objects.next();
  if (!source) return std::unexpected(source.error());
  // O_EXCL: two snapshot paths naming one file ("x//y", "x/y") fail the
  // restore instead of the second silently replacing the first.
  UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return last_io_failure();
  if (Result<void> copied = copy_contents(source->get(), out.get()); !copied) return copied;
  start_writeback(out.get());
  // Permission bits only: set-id and sticky bits from a snapshot are never
  // trusted.
  if (::fchmod(out.get(), entry.mode & 0777) != 0) return last_io_failure();
  return batch.add(std::move(out));
}

// Builds the snapshot's tree in a new temporary directory inside `parent_fd`
// and renames it to `to_name` (relative to `to_dir`) without replacing
// anything, then syncs parent_fd. `shown` names the destination in messages,
// and its parent the temporary directory.
Result<void> build_and_move(const ObjectStore& store, const TreeSnapshot& snapshot, int parent_fd, int to_dir,
                            const std::string& to_name, const std::string& shown) {
  const std::optional<std::string> shown_parent = common::parent_path(shown);
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = ".tmp" + common::random_alnum(kTemporaryNameLength);
    // mkdirat, not mkdtemp: the restored root keeps 0777 less the umask.
    if (::mkdirat(parent_fd, temporary.c_str(), 0777) == 0) break;
    const int code = errno;
    if (code != EEXIST || attempt + 1 == kTemporaryNameAttempts) {
      std::string temporary_shown = temporary;
      if (shown_parent && !shown_parent->empty()) {
        temporary_shown = (shown_parent->back() == '/' ? *shown_parent : *shown_parent + "/") + temporary;
      }
      return std::unexpected(Error::io(common::IoError::at_path(code, std::move(temporary_shown))));
    }
  }

  Result<void> built = [&]() -> Result<void> {
    UniqueFd root(::openat(parent_fd, temporary.c_str(), kTreeDirectoryFlags));
    if (!root) return last_io_failure();
    return materialize(store, snapshot.entries, root.get());
  }();
  if (!built) {
    common::remove_tree_at(parent_fd, temporary);
    return built;
  }

  if (const int rc = common::rename_noreplace_at(parent_fd, temporary, to_dir, to_name); rc != 0) {
    common::remove_tree_at(parent_fd, temporary);
    struct stat st;
    if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(Error::destination_exists(shown));
    }
    return io_failure(rc);
  }
  return sync_fd(parent_fd);
}

std::unexpected<Error> destination_already_exists(std::string_view shown) {
  return std::unexpected(Error::invalid_snapshot("restore destination already exists: " + common::lossy_utf8(shown)));
}

}  // namespace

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
        const bool is_directory =
            code == EEXIST && ::fstatat(*parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (!is_directory) return io_failure(code);
      }
    }
  }

  // Pass 2: files and links, in list order; the objects are verified ahead
  // on other cores while earlier files are written.
  {
    std::vector<VerifyAhead::Object> contents;
    for (const TreeEntry& entry : entries) {
      if (const auto* file = std::get_if<FileKind>(&entry.kind)) contents.push_back({file->digest, file->length});
    }
    VerifyAhead objects(store, std::move(contents));
    DirectoryChain chain(target_fd);
    SyncBatch batch;
    for (const TreeEntry& entry : entries) {
      Result<SplitPath> split = split_entry_path(entry.path);
      if (!split) return std::unexpected(split.error());
      if (entry.is_directory()) continue;
      Result<int> parent = chain.open(split->parent(), true);
      if (!parent) return std::unexpected(parent.error());
      const std::string name = split->name();
      if (std::holds_alternative<FileKind>(entry.kind)) {
        if (Result<void> written = write_file(objects, *parent, name, entry, batch); !written) return written;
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
      UniqueFd dir(::openat(*parent, split->name().c_str(), kTreeDirectoryFlags));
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
  if (::lstat(dest.c_str(), &st) == 0) return destination_already_exists(dest);
  if (errno != ENOENT) return last_io_failure();

  std::optional<std::string> parent = common::parent_path(dest);
  const std::string parent_dir = parent && !parent->empty() ? *parent : std::string(".");
  if (auto made = atomic_fs::create_dir_all_durable(parent_dir); !made) return std::unexpected(Error::io(made.error()));
  UniqueFd pfd(::open(parent_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return last_io_failure();

  // A destination without a final name ("x/..") is renamed to by its path.
  const std::optional<std::string_view> final_name = common::file_name(dest);
  const int to_dir = final_name ? pfd.get() : AT_FDCWD;
  const std::string to_name = final_name ? std::string(*final_name) : dest;
  return build_and_move(*store_, snapshot, pfd.get(), to_dir, to_name, dest);
}

Result<void> Snapshotter::restore_at(const TreeSnapshot& snapshot, int parent_fd, std::string_view name,
                                     std::string_view shown) const {
  if (Result<void> valid = snapshot.validate(); !valid) return valid;
  if (common::has_nul(name)) return io_failure(EINVAL);
  const std::vector<common::Component> parts = common::path_components(name);
  if (parts.size() != 1 || parts[0].kind != common::ComponentKind::Normal || parts[0].text != name) {
    return io_failure(EINVAL);
  }
  const std::string to_name(name);
  struct stat st;
  if (::fstatat(parent_fd, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return destination_already_exists(shown);
  if (errno != ENOENT) return last_io_failure();
  return build_and_move(*store_, snapshot, parent_fd, parent_fd, to_name, std::string(shown));
}

}  // namespace verdanook::core
