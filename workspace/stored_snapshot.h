// Snapshot JSON that comes from or goes to the tool's own inputs and
// outputs (a stored snapshot named on the command line, an archive
// manifest, a record): its JSON and read errors are shown bare, as Json and
// Io errors of the tool, not wrapped in the core message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/snapshot.h"
#include "core/store.h"
#include "workspace/error.h"

namespace verdanook::workspace {

// The tool's error for a core error met while reading or writing such JSON.
WorkspaceError unwrap_json_error(core::Error error);

// The stored snapshot `digest`: read and verified as open_verified does
// (Core), then its JSON read (Json, or Io when the object is larger than any
// snapshot). Not validated.
WorkspaceResult<core::TreeSnapshot> load_stored_snapshot(const core::ObjectStore& store, const core::Digest& digest);

// load_stored_snapshot's snapshot, with its own digest (TreeSnapshot::digest)
// when that is known without writing it out: a stored text in the compact
// form is exactly what to_json writes, so the store's name is the digest.
struct StoredSnapshot {
  core::TreeSnapshot snapshot;
  std::optional<core::Digest> own_digest;
};
WorkspaceResult<StoredSnapshot> read_stored_snapshot(const core::ObjectStore& store, const core::Digest& digest);

// The compact JSON text of `snapshot` (Json for a text that is not UTF-8).
WorkspaceResult<std::string> snapshot_json(const core::TreeSnapshot& snapshot);

// `text` read as a snapshot (Json). Not validated.
WorkspaceResult<core::TreeSnapshot> parse_snapshot(std::string_view text);

}  // namespace verdanook::workspace
