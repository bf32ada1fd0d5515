/*
 * Turns stored snapshot objects and snapshot text into workspace results, replacing a core Json or
 * Io error with its bare cause. read_stored_snapshot reads a verified object up to the snapshot
 * size limit; when the object is larger, it is reopened and handed to the descriptor reader
 * instead. Text that parses in the compact form keeps the store's digest as its own digest, while
 * text accepted only by the general parser gets none. load_stored_snapshot drops that digest, and
 * snapshot_json and parse_snapshot wrap the core writer and reader the same way.
 */
#include "workspace/stored_snapshot.h"

#include "core/limits.h"

namespace verdanook::workspace {

WorkspaceError unwrap_json_error(core::Error error) {
  // A Json or Io error that carries a cause becomes that cause; any other core error, or one of
  // those kinds without a cause, is wrapped whole.
  if (error.kind() == core::Error::Kind::Json && error.json_cause()) return WorkspaceError(*error.json_cause());
  if (error.kind() == core::Error::Kind::Io && error.io_cause()) return WorkspaceError(*error.io_cause());
  return WorkspaceError(std::move(error));
}

WorkspaceResult<StoredSnapshot> read_stored_snapshot(const core::ObjectStore& store, const core::Digest& digest) {
  // Read once, hashed as it is read.
  auto text = store.read_verified(digest, core::kMaxSnapshotBytes);
  if (!text) return std::unexpected(WorkspaceError(std::move(text).error()));
  if (!*text) {
    // Larger than any snapshot: the reader from the file refuses it as such.
    auto fd = store.open_verified(digest);
    if (!fd) return std::unexpected(WorkspaceError(std::move(fd).error()));
    auto snapshot = core::TreeSnapshot::read_from_fd(fd->get());
    if (!snapshot) return std::unexpected(unwrap_json_error(std::move(snapshot).error()));
    return StoredSnapshot{std::move(*snapshot), std::nullopt};
  }
  if (auto compact = core::TreeSnapshot::from_compact_json(**text)) return StoredSnapshot{std::move(*compact), digest};
  auto snapshot = core::TreeSnapshot::from_any_json(**text);
  if (!snapshot) return std::unexpected(unwrap_json_error(std::move(snapshot).error()));
  return StoredSnapshot{std::move(*snapshot), std::nullopt};
}

WorkspaceResult<core::TreeSnapshot> load_stored_snapshot(const core::ObjectStore& store, const core::Digest& digest) {
  auto stored = read_stored_snapshot(store, digest);
  if (!stored) return std::unexpected(std::move(stored).error());
  return std::move(stored->snapshot);
}

WorkspaceResult<std::string> snapshot_json(const core::TreeSnapshot& snapshot) {
  auto json = snapshot.to_json();
  if (!json) return std::unexpected(unwrap_json_error(std::move(json).error()));
  return std::move(*json);
}

WorkspaceResult<core::TreeSnapshot> parse_snapshot(std::string_view text) {
  auto snapshot = core::TreeSnapshot::from_json(text);
  if (!snapshot) return std::unexpected(unwrap_json_error(std::move(snapshot).error()));
  return std::move(*snapshot);
}

}  // namespace verdanook::workspace
