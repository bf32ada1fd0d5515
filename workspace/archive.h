// The workspace archive: one stored tree moved between stores as a tar
// stream.
//
// Layout: "manifest.json" (the snapshot's compact JSON) first, then one
// "objects/<64 lower-case hex>" entry per distinct file content, in the order
// each digest first occurs among the snapshot's file entries, then the end
// marker. Headers are written as tar_writer.h says, so packing is
// deterministic.
//
// unpack trusts nothing: every entry must be a regular file; sizes count
// against the limits of archive_limits.h before any data is read; exactly
// one manifest (valid, excluding nothing) comes before any object; object
// names are exact, unique, and name the content they carry, whose size is
// the length the manifest records for it; and the objects are exactly the
// manifest's contents. The first fault ends the import. Objects stored
// before it stay in the store (they are valid, content-named objects);
// nothing else is written. Content the store holds already is read and
// checked but not written again. Every object is durable when it returns.
#pragma once

#include "core/snapshot.h"
#include "core/store.h"
#include "workspace/error.h"
#include "workspace/stream.h"

namespace verdanook::workspace {

// Validates `snapshot` (Core; nothing is written then) and checks that
// unpack could import the archive (the Archive fault unpack would give:
// "invalid manifest count or size" or "archive exceeds the import limit";
// nothing is written then either), then writes the archive to `out`.
// Failures after that: Json (manifest text), Core (an object cannot be
// opened or verified), Io (reading an object or writing), Archive "object
// length mismatch" (an object's size is not the recorded length). After any
// of them the end marker is still written to whatever went out.
WorkspaceResult<void> pack(const core::ObjectStore& store, const core::TreeSnapshot& snapshot, ByteSink& out);

// Imports the archive read from `in` into `store` and returns its validated
// manifest. Archive faults as listed in archive_limits.h; Io for a read
// failure, end of input inside an entry or a malformed header; Json and
// Core for a manifest that does not read or validate; Core for store
// failures.
WorkspaceResult<core::TreeSnapshot> unpack(const core::ObjectStore& store, core::ObjectStore::Reader& in);

}  // namespace verdanook::workspace
