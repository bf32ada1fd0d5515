// What an imported workspace archive may bring, and the fixed texts of its
// faults (each printed after "invalid workspace archive: ").
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "workspace/error.h"

namespace verdanook::workspace {

// Sum of all entry sizes, metadata entries and the manifest included.
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{1} << 33;
// An entry is admitted while at most this many objects were accepted before
// it, so an archive brings at most one more than this.
inline constexpr uint64_t kMaxAcceptedObjects = 100'000;
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 23;
// GNU long names ('L', 'K') and pax extended headers ('x') are held in
// memory while the next entry is read.
inline constexpr uint64_t kMaxLongNameBytes = uint64_t{1} << 16;
inline constexpr uint64_t kMaxPaxHeaderBytes = uint64_t{1} << 20;

namespace fault {
inline constexpr std::string_view kObjectLength = "object length mismatch";
inline constexpr std::string_view kOnlyContent = "only content objects are allowed";
inline constexpr std::string_view kSizeOverflow = "archive size overflow";
inline constexpr std::string_view kImportLimit = "archive exceeds the import limit";
inline constexpr std::string_view kManifestCountOrSize = "invalid manifest count or size";
inline constexpr std::string_view kExcludesPaths = "workspace archive excludes paths";
inline constexpr std::string_view kUnexpectedEntry = "unexpected archive entry";
inline constexpr std::string_view kObjectPath = "invalid content object path";
inline constexpr std::string_view kDuplicateObject = "duplicate content object";
inline constexpr std::string_view kDigestMismatch = "content digest mismatch";
inline constexpr std::string_view kManifestMissing = "manifest missing";
inline constexpr std::string_view kObjectsMismatch = "content objects do not match the manifest";
}  // namespace fault

inline std::unexpected<WorkspaceError> archive_fault(std::string_view text) {
  return std::unexpected(WorkspaceError::archive(std::string(text)));
}

// The running totals of one import.
struct ImportTotals {
  uint64_t bytes = 0;
  uint64_t accepted_objects = 0;

  // Counts one more entry of `size` bytes against the limits.
  WorkspaceResult<void> charge(uint64_t size) {
    if (size > std::numeric_limits<uint64_t>::max() - bytes) return archive_fault(fault::kSizeOverflow);
    bytes += size;
    if (bytes > kMaxArchiveBytes || accepted_objects > kMaxAcceptedObjects) return archive_fault(fault::kImportLimit);
    return {};
  }
};

}  // namespace verdanook::workspace
