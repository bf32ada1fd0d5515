#include "workspace/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "core/verify_ahead.h"
#include "workspace/archive_limits.h"
#include "workspace/stored_snapshot.h"
#include "workspace/tar_reader.h"
#include "workspace/tar_writer.h"

namespace verdanook::workspace {

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kObjectPrefix = "objects/";
constexpr size_t kObjectNameSize = kObjectPrefix.size() + 2 * core::Digest::kSize;

// Charges the archive `pack` would write against the limits `unpack`
// enforces, entry by entry in the same order, so an archive that could never
// be imported is refused before a byte of it is written.
WorkspaceResult<void> check_import_limits(const core::TreeSnapshot& snapshot, uint64_t manifest_size) {
  ImportTotals totals;
  if (auto charged = totals.charge(manifest_size); !charged) return charged;
  if (manifest_size > kMaxManifestBytes) return archive_fault(fault::kManifestCountOrSize);
  std::set<core::Digest> counted;
  for (const core::TreeEntry& entry : snapshot.entries) {
    const auto* file = std::get_if<core::FileKind>(&entry.kind);
    if (!file || !counted.insert(file->digest).second) continue;
    if (auto charged = totals.charge(file->length); !charged) return charged;
    ++totals.accepted_objects;
  }
  return {};
}

WorkspaceResult<void> write_entries(const core::ObjectStore& store, const core::TreeSnapshot& snapshot,
                                    const std::string& manifest, TarWriter& writer) {
  if (auto added = writer.add(kManifestName, manifest); !added) return std::unexpected(std::move(added).error());

  // Each distinct content once, in the order it first occurs; verified on
  // other cores ahead of the one being streamed.
  std::set<core::Digest> seen;
  std::vector<const core::FileKind*> files;
  std::vector<core::VerifyAhead::Object> digests;
  for (const core::TreeEntry& entry : snapshot.entries) {
    const auto* file = std::get_if<core::FileKind>(&entry.kind);
    if (!file || !seen.insert(file->digest).second) continue;
    files.push_back(file);
    digests.push_back({file->digest, file->length});
  }
  core::VerifyAhead objects(store, std::move(digests));
  std::string content;
  for (const core::FileKind* file : files) {
    // A small object comes verified in `content`, read once: it is emitted
    // from there. A large one comes as a verified descriptor to stream.
    auto fd = objects.next_reading_small(content);
    if (!fd) return std::unexpected(WorkspaceError(std::move(fd).error()));
    const std::string name = std::string(kObjectPrefix) + file->digest.to_hex();
    if (!*fd) {
      if (content.size() != file->length) return archive_fault(fault::kObjectLength);
      if (auto added = writer.add(name, content); !added) return std::unexpected(std::move(added).error());
      continue;
    }
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(WorkspaceError(common::IoError::last()));
    if (static_cast<uint64_t>(st.st_size) != file->length) return archive_fault(fault::kObjectLength);
    common::FdReader object(fd->get());
    if (auto added = writer.add(name, file->length, object); !added) return std::unexpected(std::move(added).error());
  }
  return {};
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

WorkspaceResult<void> pack(const core::ObjectStore& store, const core::TreeSnapshot& snapshot, ByteSink& out) {
  if (auto valid = snapshot.validate(); !valid) return std::unexpected(WorkspaceError(std::move(valid).error()));
  auto manifest = snapshot_json(snapshot);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  if (auto fits = check_import_limits(snapshot, manifest->size()); !fits) return fits;
  TarWriter writer(out);
  if (auto written = write_entries(store, snapshot, *manifest, writer); !written) {
    (void)writer.finish();  // the first failure is the one to report
    return written;
  }
  if (auto finished = writer.finish(); !finished) return std::unexpected(std::move(finished).error());
  return {};
}

namespace {

WorkspaceResult<core::TreeSnapshot> import_entries(core::ObjectStore::PutBatch& batch, core::ObjectStore::Reader& in) {
  ImportTotals totals;
  TarReader reader(in, totals);
  std::optional<core::TreeSnapshot> manifest;
  // The manifest's contents by digest text, with the length its file entries
  // record (nullopt when they disagree, which no object can satisfy).
  std::map<std::string, std::optional<uint64_t>, std::less<>> wanted;
  std::set<std::string, std::less<>> accepted;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) break;
    const TarEntry& entry = **next;

    if (entry.type != tar::kTypeRegular && entry.type != tar::kTypeRegularOld) {
      return archive_fault(fault::kOnlyContent);
    }
    const std::string name = common::lossy_utf8(entry.name);
    if (auto charged = totals.charge(entry.size); !charged) return std::unexpected(std::move(charged).error());

    if (name == kManifestName) {
      if (manifest || entry.size > kMaxManifestBytes) return archive_fault(fault::kManifestCountOrSize);
      auto text = reader.read_data();
      if (!text) return std::unexpected(std::move(text).error());
      auto snapshot = parse_snapshot(*text);
      if (!snapshot) return std::unexpected(std::move(snapshot).error());
      if (auto valid = snapshot->validate(); !valid) return std::unexpected(WorkspaceError(std::move(valid).error()));
      if (!snapshot->excluded_paths.empty()) return archive_fault(fault::kExcludesPaths);
      for (const core::TreeEntry& e : snapshot->entries) {
        const auto* file = std::get_if<core::FileKind>(&e.kind);
        if (!file) continue;
        auto [it, inserted] = wanted.try_emplace(file->digest.to_hex(), file->length);
        if (!inserted && it->second != file->length) it->second = std::nullopt;
      }
      manifest = std::move(*snapshot);
      continue;
    }

    if (name.size() < kObjectPrefix.size() || !name.starts_with(kObjectPrefix)) {
      return archive_fault(fault::kUnexpectedEntry);
    }
    const std::string_view hex = std::string_view(name).substr(kObjectPrefix.size());
    if (name.size() != kObjectNameSize || !manifest || !is_lower_hex(hex)) return archive_fault(fault::kObjectPath);
    if (accepted.contains(hex)) return archive_fault(fault::kDuplicateObject);

    // The name says which content follows: when the store holds it, the
    // data is only hashed, never written a second time.
    const core::Digest named = *core::Digest::from_str(hex);  // lower-case hex, checked above
    auto stored = batch.put_expecting(named, reader.data());
    if (!stored) {
      if (reader.stream_failure()) return std::unexpected(WorkspaceError(*reader.stream_failure()));
      return std::unexpected(WorkspaceError(std::move(stored).error()));
    }
    if (stored->first != named) return archive_fault(fault::kDigestMismatch);
    // A manifest may not claim another length for the content than it has:
    // later readers size their buffers by the recorded length.
    if (auto it = wanted.find(hex); it != wanted.end() && it->second != entry.size) {
      return archive_fault(fault::kObjectLength);
    }
    accepted.emplace(hex);
    ++totals.accepted_objects;
  }

  if (!manifest) return archive_fault(fault::kManifestMissing);
  const bool same =
      accepted.size() == wanted.size() && std::equal(accepted.begin(), accepted.end(), wanted.begin(),
                                                     [](const std::string& a, const auto& w) { return a == w.first; });
  if (!same) return archive_fault(fault::kObjectsMismatch);
  return std::move(*manifest);
}

}  // namespace

WorkspaceResult<core::TreeSnapshot> unpack(const core::ObjectStore& store, core::ObjectStore::Reader& in) {
  // Objects are synced and moved in by the batch, many at once. They are
  // committed after a fault too: what was imported before it stays.
  core::ObjectStore::PutBatch batch(store);
  auto imported = import_entries(batch, in);
  auto committed = batch.commit();
  if (!imported) return imported;
  if (!committed) return std::unexpected(WorkspaceError(std::move(committed).error()));
  return imported;
}

}  // namespace verdanook::workspace
