// Durable file operations and the two write rules built on them.
//
// Durable create: write under a temporary name on the same file system, full
// sync, move into place with a rename that never replaces, sync the parent.
// Durable replace: the same, but the temporary file lies beside the target
// and the final move is an ordinary rename over the previous file.
//
// Every operation returns the operating-system error unchanged (callers wrap
// it as Error::io); nothing is rolled back. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/os_error.h"
#include "core/limits.h"

namespace verdanook::core::atomic_fs {

using common::IoError;

// Opens the directory (following links), full-syncs it, closes it.
std::expected<void, IoError> sync_directory(std::string_view path);

// Renames source to target (relative to the current directory), failing with
// EEXIST and changing nothing when the target exists. Syncs nothing.
std::expected<void, IoError> rename_noreplace(std::string_view source, std::string_view target);

// mkdir -p (mode 0777 less the umask; an existing directory is accepted,
// anything else in the way fails). Syncs nothing.
std::expected<void, IoError> create_dir_all(std::string_view path);

// Full-syncs the directory `path` and each ancestor in turn: up to "/" for
// an absolute path, "." last for a relative one.
std::expected<void, IoError> sync_directory_chain(std::string_view path);

// create_dir_all, then sync_directory_chain.
std::expected<void, IoError> create_dir_all_durable(std::string_view path);

// session.json is read with common::read_regular_file up to this size: a
// record is a few hundred bytes, so a larger or non-regular file there is
// not ours.
inline constexpr uint64_t kMaxRecordFileBytes = uint64_t{16} << 20;

// The handoff journal grows with the trees it describes: it lists the mode
// of every directory of the old tree and of the new one, and the paths kept
// out of the new tree. Each [path, mode] pair is some 40 bytes shorter than
// its directory's entry in that tree's snapshot, and the excluded paths are
// a snapshot's own list, so each of the three lists is shorter than a
// snapshot text, and the store reads none back beyond kMaxSnapshotBytes.
// Three of those plus a record's worth for the other keys admit the journal
// of any tree that can be captured and restored (about 3 GiB, below the
// JSON reader's 4 GiB).
inline constexpr uint64_t kMaxJournalFileBytes = 3 * kMaxSnapshotBytes + kMaxRecordFileBytes;

}  // namespace verdanook::core::atomic_fs
