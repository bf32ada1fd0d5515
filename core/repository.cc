/*
 * Manages a repository root holding a private "sessions" directory and an object store under
 * "store". open creates both directories at mode 0700, opens the store and runs recover_incomplete
 * on the result before handing it out. list scans "sessions" for directories named by canonical
 * UUIDs and loads each in sorted order; load re-restricts the session directory, reads its bounded
 * session.json and checks that the record's ID matches the directory name. Exclusive file locks
 * guard one session, or one origin directory through a lock file placed beside it.
 */
#include "core/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_read.h"
#include "common/fs_sys.h"
#include "common/path_components.h"
#include "common/utf8.h"
#include "core/atomic_fs.h"
#include "core/handoff_transaction.h"

namespace verdanook::core {

namespace {

using common::IoError;
using common::UniqueFd;

// Origin lock files are named by this prefix followed by the hex digest of the origin path string.
constexpr std::string_view kOriginLockPrefix = ".verdanook-origin-lock-";

using common::join_path;
using common::lock_exclusive;
using common::os_failure;

}  // namespace

namespace atomic_fs {

// Returns an empty fd with errno set, so a symlink at path is reported as ELOOP whichever error
// the kernel chose.
UniqueFd open_directory_nofollow(int dir_fd, const std::string& path, int flags) {
  UniqueFd fd(::openat(dir_fd, path.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd || errno != ENOTDIR) return fd;
  struct stat st;
  // If this stat fails, errno is set back to ENOTDIR.
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  } else {
    errno = ENOTDIR;
  }
  return fd;
}

// Paths with an embedded NUL fail with EINVAL before any system call; ENOENT from the open is
// passed through, and load relies on it.
std::expected<void, IoError> restrict_private_directory(std::string_view path) {
  if (common::has_nul(path)) return os_failure(EINVAL);
  UniqueFd fd = open_directory_nofollow(AT_FDCWD, std::string(path), O_RDONLY);
  if (!fd) return os_failure(errno);
  // A directory already at 0700 is left alone: a change of mode that
  // changes nothing still dirties the inode, and every sync of a dirty inode
  // costs a journal commit (most of listing 1,000 sessions).
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  // The 07777 mask includes the setuid, setgid and sticky bits, so a mode such as 01700 is also
  // reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return os_failure(errno);
  // full_sync returns its error code instead of leaving it in errno.
  if (int rc = common::full_sync(fd.get()); rc != 0) return os_failure(rc);
  return {};
}

// Only the last component is restricted; intermediate directories keep the modes
// create_dir_all_durable gave them.
std::expected<void, IoError> create_private_dir_all_durable(std::string_view path) {
  if (auto created = create_dir_all_durable(path); !created) return created;
  return restrict_private_directory(path);
}

// lstat does not follow links, so a dangling symlink counts as occupied; any error other than
// ENOENT is returned.
std::expected<bool, IoError> path_occupied(std::string_view path) {
  if (common::has_nul(path)) return os_failure(EINVAL);
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return os_failure(errno);
}

}  // namespace atomic_fs

// A single-component path such as "a" has an empty parent, which is turned into "."; a missing
// parent stays nullopt.
std::optional<std::string> parent_directory(std::string_view path) {
  std::optional<std::string> parent = common::parent_path(path);
  if (parent && parent->empty()) return std::string(".");
  return parent;
}

// A failure in recover_incomplete fails open, so no repository is returned without it.
Result<SessionRepository> SessionRepository::open(std::string root) {
  std::string sessions = join_path(root, "sessions");
  if (auto r = atomic_fs::create_private_dir_all_durable(root); !r) return std::unexpected(Error::io(r.error()));
  if (auto r = atomic_fs::create_private_dir_all_durable(sessions); !r) return std::unexpected(Error::io(r.error()));
  auto store = ObjectStore::open(join_path(root, "store"));
  if (!store) return std::unexpected(std::move(store.error()));
  SessionRepository repository(std::move(root), std::move(sessions), std::move(*store));
  if (auto recovered = recover_incomplete(repository); !recovered) return std::unexpected(std::move(recovered.error()));
  return repository;
}

Result<std::vector<ManagedSession>> SessionRepository::list() const {
  DIR* dir = ::opendir(sessions_.c_str());
  if (!dir) return last_io_failure();
  std::vector<common::Uuid> ids;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell them
    // apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return io_failure(code);
      break;
    }
    const std::string_view name(e->d_name);
    if (!common::is_valid_utf8(name)) continue;
    std::optional<common::Uuid> id = common::Uuid::parse(name);
    // A name that parses but differs from its canonical spelling is skipped, as are "." , ".." and
    // the "<uuid>.lock" files.
    if (!id || id->canonical() != name) continue;
    struct stat st;
    // Not following links means a symlink named like a session is not listed.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int code = errno;
      ::closedir(dir);
      return io_failure(code);
    }
    if (S_ISDIR(st.st_mode)) ids.push_back(*id);
  }
  // Sorting gives a stable order; the first session that fails to load fails the whole listing.
  std::sort(ids.begin(), ids.end());
  std::vector<ManagedSession> out;
  out.reserve(ids.size());
  for (const common::Uuid& id : ids) {
    auto session = load(id);
    if (!session) return std::unexpected(std::move(session.error()));
    out.push_back(std::move(*session));
  }
  return out;
}

Result<ManagedSession> SessionRepository::load(const common::Uuid& id) const {
  std::string directory = join_path(sessions_, id.canonical());
  // Restricting doubles as the existence check: a missing directory becomes session_not_found.
  if (auto r = atomic_fs::restrict_private_directory(directory); !r) {
    if (r.error().code == ENOENT) return std::unexpected(Error::session_not_found(id));
    return std::unexpected(Error::io(r.error()));
  }
  auto text = common::read_regular_file(join_path(directory, "session.json"), atomic_fs::kMaxRecordFileBytes);
  if (!text) {
    if (text.error().code == ENOENT) return std::unexpected(Error::session_not_found(id));
    return std::unexpected(Error::io(text.error()));
  }
  auto record = SessionRecord::from_json(*text);
  if (!record) return std::unexpected(Error::json(std::move(record.error())));
  // A record copied into another session's directory is rejected rather than loaded under the
  // wrong ID.
  if (record->id != id) {
    return std::unexpected(
        Error::invalid_snapshot("record ID " + record->id.canonical() + " does not match directory " + id.canonical()));
  }
  return ManagedSession{std::move(directory), std::move(*record)};
}

Result<FileLock> SessionRepository::lock_session(const common::Uuid& id) const {
  // The lock file sits beside the session directory, so list's UUID filter never treats it as a
  // session.
  const std::string path = join_path(sessions_, id.canonical() + ".lock");
  FileLock fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return last_io_failure();
  if (int rc = lock_exclusive(fd.get()); rc != 0) return io_failure(rc);
  return fd;
}

Result<FileLock> SessionRepository::lock_origin(std::string_view origin) const {
  // The digest covers the path bytes as given, so two spellings of one directory, such as "x/../b"
  // and "b", get different lock files.
  const Digest digest = Digest::of_bytes(origin);
  std::optional<std::string> parent = parent_directory(origin);
  if (!parent) return std::unexpected(Error::invalid_snapshot("origin directory has no parent"));
  if (common::has_nul(*parent)) return io_failure(EINVAL);
  const std::string path = join_path(*parent, std::string(kOriginLockPrefix) + digest.to_hex());
  // O_NOFOLLOW refuses a symlink planted at the lock name; an existing file keeps its old mode,
  // hence the fchmod below, retried on EINTR.
  FileLock fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return last_io_failure();
  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno != EINTR) return last_io_failure();
  }
  // The file and its directory entry are synced before locking.
  if (int rc = common::full_sync(fd.get()); rc != 0) return io_failure(rc);
  if (auto r = atomic_fs::sync_directory(*parent); !r) return std::unexpected(Error::io(r.error()));
  if (int rc = lock_exclusive(fd.get()); rc != 0) return io_failure(rc);
  return fd;
}

}  // namespace verdanook::core
