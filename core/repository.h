// SessionRepository: the sessions kept under the desktop's state root.
//
//   root/                    0700, forced at every open
//   root/sessions/           0700, forced at every open
//   root/sessions/<id>/      one session (written by outside programs),
//                            0700, forced at every load
//   root/sessions/<id>.lock  the session lock (0666 less the umask)
//   root/store/              the object store
// and beside each origin folder ".verdanook-origin-lock-<sha256 of the
// recorded origin text>" (0600), the recovery's origin lock. That is not the
// workspace tool's apply lock (".verdanook-origin-<sha256>.lock"): the two
// never exclude each other, so a recovery and an apply on one origin do not
// wait for each other.
//
// open() creates the layout and then finishes or rolls back every handoff
// that a crash interrupted (core/handoff_transaction.h). The repository
// holds no descriptor and caches nothing; it creates no session and never
// writes or deletes a record.
//
// Locks are exclusive flocks tied to their open file and wait WITHOUT a time
// limit: an outside handoff that holds a session or origin lock makes open()
// (and so the desktop's bootstrap) wait until it lets go. Whoever takes both
// takes the session lock first. One repository is used by one thread at a
// time; several repositories and processes may share a root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "common/uuid.h"
#include "core/error.h"
#include "core/session.h"
#include "core/store.h"

namespace verdanook::core {

struct ManagedSession {
  std::string directory;  // sessions/<canonical id>
  SessionRecord record;
};

// A held lock; dropping it closes the file and releases the lock.
using FileLock = common::UniqueFd;

class SessionRepository {
 public:
  // Creates root and root/sessions (0700, synced up to "/") and the store,
  // then runs the recovery. Io when root or sessions is a link or not a
  // directory; the store's and the recovery's errors as they are.
  static Result<SessionRepository> open(std::string root);

  const std::string& root() const { return root_; }
  const std::string& sessions() const { return sessions_; }
  const ObjectStore& store() const { return store_; }

  // Every session directory named by a canonical id (other names, lock
  // files and links are skipped), loaded and sorted by id. One session that
  // does not load fails the whole list with its load error.
  Result<std::vector<ManagedSession>> list() const;
  // Restricts the session directory to 0700 first (so even a failing load
  // leaves it so), then reads session.json. SessionNotFound when the
  // directory or the record is missing, Json when it does not read,
  // InvalidSnapshot "record ID {} does not match directory {}", Io otherwise.
  Result<ManagedSession> load(const common::Uuid& id) const;
  // sessions/<id>.lock, created when missing (never truncated or re-moded).
  Result<FileLock> lock_session(const common::Uuid& id) const;
  // The origin lock beside `origin` (the recorded text, not made canonical:
  // "x" and "x/" are two locks). InvalidSnapshot "origin directory has no
  // parent" for "/", creating nothing. A single relative name has the
  // current directory as its parent.
  Result<FileLock> lock_origin(std::string_view origin) const;

 private:
  SessionRepository(std::string root, std::string sessions, ObjectStore store)
      : root_(std::move(root)), sessions_(std::move(sessions)), store_(std::move(store)) {}

  std::string root_;
  std::string sessions_;
  ObjectStore store_;
};

// The state root's durable-directory helpers (they extend core/atomic_fs).
// Each returns the operating-system error unchanged.
namespace atomic_fs {
// Opens `path` without following a final link (ELOOP) as a directory
// (ENOTDIR), sets mode 0700 on the open directory, full-syncs it.
std::expected<void, common::IoError> restrict_private_directory(std::string_view path);
// openat(dir_fd, path, flags|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC); a final
// link fails with ELOOP (some kernels let O_DIRECTORY report ENOTDIR first).
// An invalid descriptor with errno set on failure.
common::UniqueFd open_directory_nofollow(int dir_fd, const std::string& path, int flags);
// create_dir_all_durable, then restrict_private_directory.
std::expected<void, common::IoError> create_private_dir_all_durable(std::string_view path);
// Whether anything (a link included) is at `path`; ENOENT gives false.
std::expected<bool, common::IoError> path_occupied(std::string_view path);
}  // namespace atomic_fs

// The path's parent for opening: "." for a single relative name, nullopt
// for "/" and the empty path.
std::optional<std::string> parent_directory(std::string_view path);

}  // namespace verdanook::core
