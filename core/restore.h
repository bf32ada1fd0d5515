// The part of restore that writes a snapshot's entries into a directory;
// Snapshotter::restore (core/capture.h) wraps it in the temporary directory
// and the no-replace rename.
#pragma once

#include <vector>

#include "core/error.h"
#include "core/snapshot.h"
#include "core/store.h"

namespace verdanook::core {

// Writes `entries` (snapshot order) into the open, empty directory
// `target_fd` through descriptor-relative calls that never follow a link:
// directories, then files (each object verified before its file is created)
// and links, then directory modes children first; every file and directory
// is full-synced (in batches, so one journal commit covers many entries)
// before target_fd is synced last. Holds one descriptor per level of depth
// and recurses on nothing.
// UnsafePath for a path that is empty or not all normal components; the
// store's errors; Io otherwise. Leaves what it made on failure.
Result<void> materialize(const ObjectStore& store, const std::vector<TreeEntry>& entries, int target_fd);

}  // namespace verdanook::core
