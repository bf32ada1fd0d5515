// Handoff transaction recovery: finishing or undoing a handoff that an
// outside program left half done.
//
// An outside handoff stages the new tree in a transaction directory beside
// the origin (".verdanook-handoff-…/replacement"), writes the journal
// sessions/<id>/handoff-transaction.json, swaps the folders (origin to
// ".verdanook-handoff-…/origin-backup", replacement to origin), marks the
// session record archived with the journal's digest, moves the backup to
// ".verdanook-origin-backup-<id>" beside the origin and deletes the journal.
// Recovery sees only what is on disk: it completes the handoff when the
// record is archived with the journal's digest, and otherwise returns the
// old tree to the origin (excluded paths moved back, recorded directory
// modes restored). Then it deletes the transaction directory and, last, the
// journal, so a recovery killed at any point completes when it runs again.
//
// Every move is a no-replace rename followed by a sync of both parents.
// A symbolic link in place of a folder the handoff made or moved (the
// transaction directory, the two trees in it, the origin about to be
// parked, a folder on the way to an excluded path) is no handoff's doing:
// recovery refuses the layout before moving anything through it, with
// HandoffRollbackFailed like every layout it cannot resolve.
// Nothing that recovery re-modes or removes is followed through a symbolic
// link: mode changes walk each recorded path one component at a time with
// O_NOFOLLOW and change the opened directory (a link where a directory is
// recorded fails with ELOOP), and removal unlinks links as links. Removal
// makes read-only staged directories writable first, so an unprivileged
// user's recovery cannot get stuck on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/uuid.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/repository.h"

namespace verdanook::core {

inline constexpr std::string_view kJournalName = "handoff-transaction.json";
inline constexpr std::string_view kTransactionPrefix = ".verdanook-handoff-";
inline constexpr std::string_view kReplacementName = "replacement";
inline constexpr std::string_view kBackupName = "origin-backup";
inline constexpr std::string_view kBackupDestinationPrefix = ".verdanook-origin-backup-";
inline constexpr uint32_t kTransactionSchemaVersion = 1;
inline constexpr uint32_t kMaxMode = 07777;

// [relative path, permission bits] of one directory below a tree's top.
using DirectoryMode = std::pair<std::string, uint32_t>;

// The journal, read by the session record's rules (objects only).
struct TransactionRecord {
  uint32_t schema_version = 0;
  common::Uuid session_id;
  Digest archive_digest;
  std::string origin;
  std::string transaction_directory;
  std::string replacement;
  std::string backup;
  std::string backup_destination;
  uint32_t origin_mode = 0;
  std::vector<DirectoryMode> backup_directory_modes;       // parents before children
  std::vector<DirectoryMode> replacement_directory_modes;  // parents before children
  std::vector<std::string> excluded_paths;

  bool operator==(const TransactionRecord&) const = default;

  static common::json::Result<TransactionRecord> from_json(std::string_view text);
};

// Finishes or rolls back every interrupted handoff under the repository's
// sessions, in byte order of the directory names, taking the session lock
// and then the origin lock of each (both wait without a time limit). The
// first failure stops everything and is returned; that session's journal
// stays and later sessions are not examined. Called by SessionRepository::open.
Result<void> recover_incomplete(const SessionRepository& repository);

// InvalidSnapshot "invalid handoff transaction journal" for any broken rule;
// the journal must name the loaded session's own directory and origin, and
// a transaction directory, replacement, backup and backup destination where
// a handoff puts them. Paths compare component by component.
Result<void> validate_record(const TransactionRecord& record, const ManagedSession& session);

// The origin's parent joined with ".verdanook-origin-backup-<id>";
// InvalidSnapshot "origin directory has no parent" for "/".
Result<std::string> archive_backup_path(const common::Uuid& id, std::string_view origin);

// Gives the tree's top root_mode|0700 and then each listed directory, in
// list order, its mode|0700. Io on the first failure (ELOOP for a link on
// the way).
Result<void> make_tree_writable(std::string_view root, uint32_t root_mode, const std::vector<DirectoryMode>& modes);
// Sets each listed directory to its mode, the last listed first, and then
// the top to root_mode, full-syncing each through the descriptor opened
// before the change (so modes without owner read still get synced).
Result<void> restore_tree_modes(std::string_view root, uint32_t root_mode, const std::vector<DirectoryMode>& modes);

}  // namespace verdanook::core
