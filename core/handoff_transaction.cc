/*
 * Finishes a handoff transaction that a crash left half done, working from the journal kept in its
 * session directory. recover_incomplete visits the session directories in sorted order. For each
 * one holding a journal, recover_session takes the session lock, reloads the session and takes the
 * origin lock. It then parses the journal into a TransactionRecord, checks it against the session
 * with validate_record, and refuses symbolic links in place of the handoff folders. If the session
 * is recorded as archived under the journal's archive digest, commit moves the replacement into
 * the origin and the backup to its archive destination. Otherwise rollback_files parks any
 * swapped-in origin, and restore moves excluded paths and directory modes back before returning
 * the backup to the origin. clean_up removes the transaction directory and then the journal. The
 * settling steps choose their moves from which paths exist at that moment.
 */
#include "core/handoff_transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/file_read.h"
#include "common/fs_sys.h"
#include "common/path_components.h"
#include "common/remove_tree.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "core/atomic_fs.h"
#include "core/session.h"

namespace verdanook::core {

using common::join_path;

namespace json = common::json;

// The journal is read with a cap of kMaxJournalFileBytes. This check keeps any journal within that
// cap also within the parser's own input limit, so parsing never fails on size alone.
static_assert(atomic_fs::kMaxJournalFileBytes < json::kMaxInputSize, "a journal read whole must still parse");

namespace {

using common::UniqueFd;
using common::json::read_field;
using common::json::read_uuid;

// ---- Reading the journal --------------------------------------------------

using json::fail;

using json::read_sequence;

// Accepts only a JSON array of exactly two items, for example ["a/b", 448]. Anything else is
// rejected, and a wrong length is reported at the array's end position.
json::Result<DirectoryMode> read_directory_mode(const json::Value& v) {
  if (v.type() != json::Type::Array) return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
  if (v.items().size() != 2) {
    return std::unexpected(
        json::error_at(v.end(), "invalid length " + std::to_string(v.items().size()) + ", expected a tuple of size 2"));
  }
  auto path = json::read_string(v.items()[0]);
  if (!path) return fail(path);
  auto mode = json::read_u32(v.items()[1]);
  if (!mode) return fail(mode);
  return DirectoryMode{std::move(*path), *mode};
}

json::Result<std::vector<DirectoryMode>> read_modes(const json::Value& v) {
  return read_sequence<DirectoryMode>(v, read_directory_mode);
}
json::Result<std::vector<std::string>> read_strings(const json::Value& v) {
  return read_sequence<std::string>(v, json::read_string);
}

// Fields are read in a fixed order, and the first missing or mistyped field is returned as the
// error.
json::Result<TransactionRecord> read_record(const json::Value& v) {
  auto record = json::Record::read(
      v, "struct TransactionRecord",
      {"schema_version", "session_id", "archive_digest", "origin", "transaction_directory", "replacement", "backup",
       "backup_destination", "origin_mode", "backup_directory_modes", "replacement_directory_modes", "excluded_paths"},
      false);
  if (!record) return fail(record);
  TransactionRecord r;
  auto version = read_field(*record, "schema_version", json::read_u32);
  if (!version) return fail(version);
  r.schema_version = *version;
  auto id = read_field(*record, "session_id", read_uuid);
  if (!id) return fail(id);
  r.session_id = *id;
  auto digest = read_field(*record, "archive_digest", read_digest);
  if (!digest) return fail(digest);
  r.archive_digest = *digest;
  // The five path strings are read through a table of field name and destination pairs, so every
  // one of them goes through the same check.
  for (auto [field, slot] :
       {std::pair{"origin", &r.origin}, std::pair{"transaction_directory", &r.transaction_directory},
        std::pair{"replacement", &r.replacement}, std::pair{"backup", &r.backup},
        std::pair{"backup_destination", &r.backup_destination}}) {
    auto text = read_field(*record, field, json::read_string);
    if (!text) return fail(text);
    *slot = std::move(*text);
  }
  auto mode = read_field(*record, "origin_mode", json::read_u32);
  if (!mode) return fail(mode);
  r.origin_mode = *mode;
  auto backup_modes = read_field(*record, "backup_directory_modes", read_modes);
  if (!backup_modes) return fail(backup_modes);
  r.backup_directory_modes = std::move(*backup_modes);
  auto replacement_modes = read_field(*record, "replacement_directory_modes", read_modes);
  if (!replacement_modes) return fail(replacement_modes);
  r.replacement_directory_modes = std::move(*replacement_modes);
  auto excluded = read_field(*record, "excluded_paths", read_strings);
  if (!excluded) return fail(excluded);
  r.excluded_paths = std::move(*excluded);
  return r;
}

// ---- Validation -------------------------------------------------------------

bool same_path(std::string_view a, std::string_view b) {
  // Compares by components rather than by text, so two spellings that split into the same
  // components count as one path.
  return common::path_components(a) == common::path_components(b);
}

// Every listed mode must be at most kMaxMode, and every path must be a safe relative path; an
// empty list passes.
bool valid_modes(const std::vector<DirectoryMode>& modes) {
  return std::all_of(modes.begin(), modes.end(), [](const DirectoryMode& m) {
    return m.second <= kMaxMode && common::is_safe_relative_path(m.first);
  });
}

// ---- File-system steps ---------------------------------------------------------

Error invalid_journal() { return Error::invalid_snapshot("invalid handoff transaction journal"); }

std::unexpected<Error> io(const common::IoError& e) { return std::unexpected(Error::io(e)); }

// True when anything at all occupies `path`. A failed lookup is passed on as an I/O error.
Result<bool> present(std::string_view path) {
  auto occupied = atomic_fs::path_occupied(path);
  if (!occupied) return io(occupied.error());
  return *occupied;
}

// Flushes the parent directory, which makes a rename or removal inside it durable. A path with no
// parent is treated as an invalid snapshot.
Result<void> sync_parent(std::string_view path) {
  std::optional<std::string> parent = parent_directory(path);
  if (!parent) return std::unexpected(Error::invalid_snapshot("path has no parent"));
  if (auto r = atomic_fs::sync_directory(*parent); !r) return io(r.error());
  return {};
}

// A rename changes both parents, so both are synced, with the second skipped when they are the
// same directory. For example, "p/tx/backup" → "p/origin" syncs both "p/tx" and "p".
Result<void> sync_rename_parents(std::string_view source, std::string_view target) {
  if (auto r = sync_parent(source); !r) return r;
  const std::optional<std::string> a = common::parent_path(source);
  const std::optional<std::string> b = common::parent_path(target);
  if (a && b && same_path(*a, *b)) return {};
  return sync_parent(target);
}

Result<void> rename_noreplace(std::string_view source, std::string_view target) {
  if (auto r = atomic_fs::rename_noreplace(source, target); !r) return io(r.error());
  return {};
}

// Fails rather than overwrite an existing target, and the rename only counts as done once both
// parents are synced.
Result<void> rename_noreplace_durable(std::string_view source, std::string_view target) {
  if (auto r = rename_noreplace(source, target); !r) return r;
  return sync_rename_parents(source, target);
}

std::unexpected<Error> rollback_failed(std::string text) {
  return std::unexpected(Error::handoff_rollback_failed(std::move(text)));
}

// The folders recovery moves are ones the handoff made or moved itself, and
// none of them is a symbolic link: a link in their place leads the lookups
// and moves below it into a folder that is not ours.
enum class Found { Absent, Link, Other };

// Looked up without following a final link, in its plain spelling (a
// trailing "/" would make the lookup follow it).
Result<Found> look_up(std::string_view path) {
  const std::string plain = common::join_components(common::path_components(path));
  struct stat st;
  if (::lstat(plain.c_str(), &st) != 0) {
    // An absent path is an ordinary answer; any other lstat failure is reported from errno.
    if (errno == ENOENT) return Found::Absent;
    return last_io_failure();
  }
  return S_ISLNK(st.st_mode) ? Found::Link : Found::Other;
}

std::unexpected<Error> linked_folder(std::string_view path) {
  return rollback_failed("symbolic link in place of a handoff folder: " + std::string(path));
}

// An absent path or a real folder passes; only a link is refused.
Result<void> refuse_link(std::string_view path) {
  auto found = look_up(path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == Found::Link) return linked_folder(path);
  return {};
}

// The transaction directory first: the lookups of the two trees inside it
// would follow it.
Result<void> refuse_linked_folders(const TransactionRecord& r) {
  for (const std::string* folder : {&r.transaction_directory, &r.backup, &r.replacement}) {
    if (auto checked = refuse_link(*folder); !checked) return checked;
  }
  return {};
}

// Every folder above `relative` below `root`, top down, up to the first
// absent one; the entry itself may be anything (a link is moved as a link).
Result<void> refuse_links_above(std::string_view root, std::string_view relative) {
  const std::vector<common::Component> parts = common::path_components(relative);
  std::string path(root);
  // `i + 1 < size` leaves out the last component: for "a/b/c" only root/a and root/a/b are
  // checked.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path = join_path(path, parts[i].text);
    auto found = look_up(path);
    if (!found) return std::unexpected(std::move(found.error()));
    // Nothing below an absent folder can exist, so the walk stops there.
    if (*found == Found::Absent) return {};
    if (*found == Found::Link) return linked_folder(path);
  }
  return {};
}

// A directory opened for a mode change. Reading needs owner read; without
// it (an unprivileged recovery meeting a 0000 or 0300 directory) an O_PATH
// descriptor still names the directory, and its mode changes through
// /proc/self/fd, which acts on that very inode.
struct OpenDirectory {
  // Owns the descriptor. `path_only` marks an O_PATH descriptor, on which fchmod cannot be used.
  UniqueFd fd;
  bool path_only = false;
};

// Tries a readable open first. It falls back to O_PATH only on EACCES and only when reading is not
// needed; any other errno is returned unchanged.
std::expected<OpenDirectory, int> open_component(int dir_fd, const std::string& name, bool need_read) {
  UniqueFd fd = atomic_fs::open_directory_nofollow(dir_fd, name, O_RDONLY);
  if (fd) return OpenDirectory{std::move(fd), false};
  if (errno != EACCES || need_read) return std::unexpected(errno);
  fd = atomic_fs::open_directory_nofollow(dir_fd, name, O_PATH);
  if (!fd) return std::unexpected(errno);
  return OpenDirectory{std::move(fd), true};
}

// `relative` (normal components only) below an open directory, one
// component at a time without following links; only the last needs read.
std::expected<OpenDirectory, int> open_below(int root_fd, std::string_view relative, bool need_read) {
  const std::vector<common::Component> parts = common::path_components(relative);
  OpenDirectory current;
  int at = root_fd;
  // Each opened directory becomes the base for the next lookup. Reassigning `current` closes the
  // descriptor of the level above.
  for (size_t i = 0; i < parts.size(); ++i) {
    auto next = open_component(at, std::string(parts[i].text), need_read && i + 1 == parts.size());
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
    at = current.fd.get();
  }
  return current;
}

// The tree's top: its parent is followed (the user's own path), the top
// itself is not.
std::expected<OpenDirectory, int> open_tree_root(std::string_view root, bool need_read) {
  // A NUL byte would cut the C string short, so such a root is refused with EINVAL.
  if (common::has_nul(root)) return std::unexpected(EINVAL);
  std::optional<std::string> parent = parent_directory(root);
  std::optional<std::string_view> name = common::file_name(root);
  if (!parent || !name) return std::unexpected(EINVAL);
  // The parent is opened with O_PATH, following links, because only the directory itself needs a
  // handle.
  UniqueFd parent_fd(::open(parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(errno);
  return open_component(parent_fd.get(), std::string(*name), need_read);
}

// Returns 0 on success, otherwise the errno of the failed call. A path-only descriptor is changed
// through its /proc/self/fd entry.
int change_mode(const OpenDirectory& dir, uint32_t mode) {
  if (!dir.path_only) return ::fchmod(dir.fd.get(), mode) == 0 ? 0 : errno;
  const std::string proc = "/proc/self/fd/" + std::to_string(dir.fd.get());
  return ::chmod(proc.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

// Parse failures and field failures come back in the same json::Result type.
json::Result<TransactionRecord> TransactionRecord::from_json(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return fail(document);
  return read_record(*document);
}

// The archive backup sits beside the origin, named kBackupDestinationPrefix followed by the
// canonical session UUID.
Result<std::string> archive_backup_path(const common::Uuid& id, std::string_view origin) {
  std::optional<std::string> parent = common::parent_path(origin);
  if (!parent) return std::unexpected(Error::invalid_snapshot("origin directory has no parent"));
  return join_path(*parent, std::string(kBackupDestinationPrefix) + id.canonical());
}

// Each check compares a journal field with what the session and the fixed names imply. The session
// id must equal the session directory's name and the origin must match the session's. The
// transaction directory must be a prefixed sibling of the origin, replacement and backup must be
// its fixed children, and the backup destination must equal the recomputed one. Any mismatch gives
// the same invalid-journal error.
Result<void> validate_record(const TransactionRecord& r, const ManagedSession& session) {
  for (const std::string* path :
       {&r.origin, &r.transaction_directory, &r.replacement, &r.backup, &r.backup_destination}) {
    if (common::has_nul(*path)) return std::unexpected(invalid_journal());
  }
  if (r.schema_version != kTransactionSchemaVersion) return std::unexpected(invalid_journal());
  const std::optional<std::string_view> directory_name = common::file_name(session.directory);
  if (!directory_name || r.session_id.canonical() != *directory_name) return std::unexpected(invalid_journal());
  if (!same_path(r.origin, session.record.origin)) return std::unexpected(invalid_journal());

  const std::optional<std::string_view> tx_name = common::file_name(r.transaction_directory);
  if (!tx_name || !common::is_valid_utf8(*tx_name) || !tx_name->starts_with(kTransactionPrefix)) {
    return std::unexpected(invalid_journal());
  }
  const std::optional<std::string> tx_parent = common::parent_path(r.transaction_directory);
  const std::optional<std::string> origin_parent = common::parent_path(r.origin);
  if (!tx_parent || !origin_parent || !same_path(*tx_parent, *origin_parent)) return std::unexpected(invalid_journal());
  if (!same_path(r.replacement, join_path(r.transaction_directory, kReplacementName)) ||
      !same_path(r.backup, join_path(r.transaction_directory, kBackupName))) {
    return std::unexpected(invalid_journal());
  }
  auto destination = archive_backup_path(r.session_id, r.origin);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (!same_path(r.backup_destination, *destination)) return std::unexpected(invalid_journal());

  // The modes and excluded paths are later used to reach into the trees, so each one must stay
  // inside them.
  if (r.origin_mode > kMaxMode || !valid_modes(r.backup_directory_modes) ||
      !valid_modes(r.replacement_directory_modes) ||
      !std::all_of(r.excluded_paths.begin(), r.excluded_paths.end(), common::is_safe_relative_path)) {
    return std::unexpected(invalid_journal());
  }
  return {};
}

// Adds owner read, write and search to the root and then to each listed directory, in list order.
// Opening a directory below needs search permission on the ones above, which the earlier changes
// grant when parents are listed before their children. O_PATH opens are allowed, since read is not
// required here.
Result<void> make_tree_writable(std::string_view root, uint32_t root_mode, const std::vector<DirectoryMode>& modes) {
  auto top = open_tree_root(root, false);
  if (!top) return io_failure(top.error());
  if (int rc = change_mode(*top, root_mode | S_IRWXU); rc != 0) return io_failure(rc);
  for (const auto& [path, mode] : modes) {
    auto dir = open_below(top->fd.get(), path, false);
    if (!dir) return io_failure(dir.error());
    if (int rc = change_mode(*dir, mode | S_IRWXU); rc != 0) return io_failure(rc);
  }
  return {};
}

// Works in reverse list order and sets the root last. A restored mode can take away search
// permission, which would block opening the directories beneath it. Each directory is synced right
// after its mode is set.
Result<void> restore_tree_modes(std::string_view root, uint32_t root_mode, const std::vector<DirectoryMode>& modes) {
  auto top = open_tree_root(root, true);
  if (!top) return io_failure(top.error());
  for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
    auto dir = open_below(top->fd.get(), it->first, true);
    if (!dir) return io_failure(dir.error());
    if (int rc = change_mode(*dir, it->second); rc != 0) return io_failure(rc);
    if (int rc = common::full_sync(dir->fd.get()); rc != 0) return io_failure(rc);
  }
  if (int rc = change_mode(*top, root_mode); rc != 0) return io_failure(rc);
  if (int rc = common::full_sync(top->fd.get()); rc != 0) return io_failure(rc);
  return {};
}

namespace {

// Settled from which of the two paths exist. Backup only: move it. Destination only: the move
// already happened. Both or neither: recovery cannot choose, so it fails.
Result<void> promote_backup(const TransactionRecord& r) {
  auto backup = present(r.backup);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto destination = present(r.backup_destination);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (*backup && !*destination) return rename_noreplace_durable(r.backup, r.backup_destination);
  if (!*backup && *destination) return {};
  if (*backup) return rollback_failed("archive backup destination already exists: " + r.backup_destination);
  return rollback_failed("original backup disappeared before archive commit");
}

// A missing origin means the replacement has not been moved in yet, so it must still exist. If the
// origin is present it is left as it is, and the backup is promoted either way.
Result<void> commit(const TransactionRecord& r) {
  auto origin = present(r.origin);
  if (!origin) return std::unexpected(std::move(origin.error()));
  if (!*origin) {
    auto replacement = present(r.replacement);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    if (!*replacement) return rollback_failed("committed origin and staged replacement are both missing");
    if (auto moved = rename_noreplace_durable(r.replacement, r.origin); !moved) return moved;
  }
  return promote_backup(r);
}

Result<void> restore_excluded_paths(const TransactionRecord& r) {
  // All of them before the first move, so a refused layout keeps every
  // excluded path where it was.
  for (const std::string& entry : r.excluded_paths) {
    if (auto checked = refuse_links_above(r.replacement, entry); !checked) return checked;
    if (auto checked = refuse_links_above(r.backup, entry); !checked) return checked;
  }
  // An entry already missing from the replacement is skipped. So is one whose target already
  // exists in the backup, which is left as it is.
  for (auto it = r.excluded_paths.rbegin(); it != r.excluded_paths.rend(); ++it) {
    const std::string source = join_path(r.replacement, *it);
    const std::string target = join_path(r.backup, *it);
    auto source_present = present(source);
    if (!source_present) return std::unexpected(std::move(source_present.error()));
    if (!*source_present) continue;
    auto target_present = present(target);
    if (!target_present) return std::unexpected(std::move(target_present.error()));
    if (*target_present) continue;
    // Missing folders above the target inside the backup are created first, so the rename has a
    // place to land.
    if (std::optional<std::string> parent = parent_directory(target)) {
      if (auto made = atomic_fs::create_dir_all_durable(*parent); !made) return io(made.error());
    }
    if (auto moved = rename_noreplace_durable(source, target); !moved) {
      return rollback_failed("could not restore excluded path `" + *it + "`: " + moved.error().message());
    }
  }
  return {};
}

// The trees are made writable first, because moving excluded paths back needs write permission
// inside them. The backup's recorded modes are restored only after those moves. The backup becomes
// the origin last.
Result<void> restore(const TransactionRecord& r) {
  if (auto w = make_tree_writable(r.backup, r.origin_mode, r.backup_directory_modes); !w) return w;
  auto replacement = present(r.replacement);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  if (*replacement) {
    if (auto w = make_tree_writable(r.replacement, r.origin_mode, r.replacement_directory_modes); !w) return w;
  }
  if (auto e = restore_excluded_paths(r); !e) return e;
  if (auto m = restore_tree_modes(r.backup, r.origin_mode, r.backup_directory_modes); !m) return m;
  if (auto moved = rename_noreplace_durable(r.backup, r.origin); !moved) {
    return rollback_failed("could not restore origin: " + moved.error().message());
  }
  return {};
}

// With no backup, a present origin means the swap never moved it, and both missing is an error.
// With a backup and an origin, the origin is the swapped-in replacement. It is moved back to the
// replacement path, unless a replacement is already there, in which case recovery stops.
Result<void> rollback_files(const TransactionRecord& r) {
  auto origin = present(r.origin);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto backup = present(r.backup);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto replacement = present(r.replacement);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  if (!*backup) {
    if (*origin) return {};  // the swap never moved the origin
    return rollback_failed("both origin and transaction backup are missing");
  }
  if (*origin) {
    if (*replacement) return rollback_failed("origin, backup, and replacement all exist");
    if (auto checked = refuse_link(r.origin); !checked) return checked;
    if (auto parked = rename_noreplace_durable(r.origin, r.replacement); !parked) {
      return rollback_failed("could not park replacement origin: " + parked.error().message());
    }
  }
  return restore(r);
}

// The transaction directory first, the journal last: the journal must
// outlive the folders it describes.
Result<void> clean_up(const TransactionRecord& r, const std::string& journal) {
  auto tx = present(r.transaction_directory);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (*tx) {
    // The transaction directory path is used as given, relative to the working directory when not
    // absolute.
    if (int rc = common::remove_tree_at(AT_FDCWD, r.transaction_directory); rc != 0) return io_failure(rc);
    if (auto s = sync_parent(r.transaction_directory); !s) return s;
  }
  auto journal_present = present(journal);
  if (!journal_present) return std::unexpected(std::move(journal_present.error()));
  if (*journal_present) {
    // The removal of the journal is synced as well, so a completed recovery does not find it
    // again.
    if (::unlink(journal.c_str()) != 0) return last_io_failure();
    if (auto s = sync_parent(journal); !s) return s;
  }
  return {};
}

Result<void> recover_session(const SessionRepository& repository, const common::Uuid& id,
                             const std::string& entry_path) {
  // The journal is checked again once the lock is held, because a concurrent recovery may have
  // settled this session after the listing.
  auto session_lock = repository.lock_session(id);
  if (!session_lock) return std::unexpected(std::move(session_lock.error()));
  const std::string entry_journal = join_path(entry_path, kJournalName);
  auto still_there = present(entry_journal);
  if (!still_there) return std::unexpected(std::move(still_there.error()));
  if (!*still_there) return {};  // another recovery finished it meanwhile

  auto session = repository.load(id);
  if (!session) return std::unexpected(std::move(session.error()));
  // Declared after the session lock, so released before it.
  auto origin_lock = repository.lock_origin(session->record.origin);
  if (!origin_lock) return std::unexpected(std::move(origin_lock.error()));

  // The journal is read from the directory of the loaded session, with the size cap from
  // atomic_fs.
  const std::string journal = join_path(session->directory, kJournalName);
  auto text = common::read_regular_file(journal, atomic_fs::kMaxJournalFileBytes);
  if (!text) return io(text.error());
  auto record = TransactionRecord::from_json(*text);
  if (!record) return std::unexpected(Error::json(std::move(record.error())));
  if (auto valid = validate_record(*record, *session); !valid) return valid;
  if (auto checked = refuse_linked_folders(*record); !checked) return checked;

  // The session's archive record decides the direction: a record matching the journal's archive
  // digest means the archive finished, so the transaction moves forward; any other record means it
  // rolls back.
  auto settled = session->record.archived_as(record->archive_digest) ? commit(*record) : rollback_files(*record);
  if (!settled) return settled;
  return clean_up(*record, journal);
}

// Why a directory name is not a UUID, for "invalid session directory: …".
std::string describe_uuid_failure(std::string_view name) {
  // Any length outside the four accepted ones gets the length message; otherwise the characters or
  // the grouping are at fault.
  const size_t n = name.size();
  if (n != 32 && n != 36 && n != 38 && n != 45) {
    return "invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(n);
  }
  return "invalid character or group layout in `" + std::string(name) + "`";
}

}  // namespace

Result<void> recover_incomplete(const SessionRepository& repository) {
  // All names are read first, then the descriptor is duplicated and the stream is closed before
  // any recovery work starts.
  DIR* dir = ::opendir(repository.sessions().c_str());
  if (!dir) return last_io_failure();
  std::vector<std::string> names;
  for (;;) {
    // errno is reset before each readdir, so that a null result can be told apart: end of listing
    // or read error.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  }
  // Saved before closedir and fcntl can overwrite errno.
  const int read_error = errno;
  // Close-on-exec like every descriptor of ours: a plain dup would drop it.
  UniqueFd sessions_fd(::fcntl(::dirfd(dir), F_DUPFD_CLOEXEC, 0));
  ::closedir(dir);
  if (read_error != 0) return io_failure(read_error);
  if (!sessions_fd) return last_io_failure();
  // Sorting makes the session order independent of the directory's listing order.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW means a link to a directory is not S_ISDIR and gets skipped below.
    if (::fstatat(sessions_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return last_io_failure();
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const std::string entry_path = join_path(repository.sessions(), name);
    auto journal = present(join_path(entry_path, kJournalName));
    if (!journal) return std::unexpected(std::move(journal.error()));
    if (!*journal) continue;
    // Only directories holding a journal must have a valid UTF-8 UUID name. The first failure of
    // any session stops the whole recovery.
    if (!common::is_valid_utf8(name)) return std::unexpected(Error::non_utf8_path(entry_path));
    std::optional<common::Uuid> id = common::Uuid::parse(name);
    if (!id)
      return std::unexpected(Error::invalid_snapshot("invalid session directory: " + describe_uuid_failure(name)));
    if (auto recovered = recover_session(repository, *id, entry_path); !recovered) return recovered;
  }
  return {};
}

}  // namespace verdanook::core
