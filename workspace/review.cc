/*
 * Reviews a three-way handoff between baseline, origin and workspace trees. analyze builds the
 * handoff plan, reads both sides' texts for each planned path, and classifies conflicts, trying a
 * text merge where all three sides are text. resolve rebuilds the plan and refuses if it differs
 * from the analysed one. It then lays the user's choices over the clean merges and, once every
 * conflict has a resolution, merges the trees and stores the merged texts in one batch. run_review
 * loads the stored snapshots and optional choices, runs both steps, and writes the analysis and
 * merged digest as JSON. Analysis is shared state: analyze fills its automatic and modes maps, and
 * resolve reads them and updates its changes and ready flag.
 */
#include "workspace/review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/json_write.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "workspace/stored_snapshot.h"
#include "workspace/text_merge.h"

namespace verdanook::workspace {
namespace {

// Finds entries of one snapshot for paths asked in ascending order (the
// plan's), walking its sorted entries once.
class EntryCursor {
 public:
  // Keeps only a pointer to the snapshot's entries, so the snapshot must outlive the cursor, and
  // the entries must be sorted by path.
  explicit EntryCursor(const core::TreeSnapshot& snapshot) : entries_(&snapshot.entries) {}
  const core::TreeEntry* find(std::string_view path) {
    while (next_ < entries_->size() && std::string_view((*entries_)[next_].path) < path) ++next_;
    return next_ < entries_->size() && (*entries_)[next_].path == path ? &(*entries_)[next_] : nullptr;
  }

 private:
  const std::vector<core::TreeEntry>* entries_;
  size_t next_ = 0;
};

// A missing entry counts as not a symlink, so callers can pass absent sides directly.
bool is_symlink(const core::TreeEntry* e) { return e != nullptr && std::holds_alternative<core::SymlinkKind>(e->kind); }

// Both conflict dispositions need a resolution before a merge can happen.
bool is_conflict(core::Disposition d) {
  return d == core::Disposition::Conflict || d == core::Disposition::SubtreeConflict;
}

// The mode a merged text gets, or nullopt when the sides disagree in a way
// the baseline cannot settle.
std::optional<uint32_t> settled_mode(const core::TreeEntry* baseline, const core::TreeEntry& origin,
                                     const core::TreeEntry& session) {
  if (origin.mode == session.mode) return origin.mode;
  if (baseline == nullptr) return std::nullopt;
  if (session.mode == baseline->mode) return origin.mode;
  if (origin.mode == baseline->mode) return session.mode;
  return std::nullopt;
}

// Fills in conflictKind and, when git merges the texts, the merge's result.
WorkspaceResult<void> classify_conflict(const core::ObjectStore& store, Analysis& analysis, Change& change,
                                        const core::TreeEntry* baseline, const core::TreeEntry* origin,
                                        const core::TreeEntry* session) {
  // One side deleted the path while the other kept or changed it, so there is no pair of texts to
  // merge.
  if (origin == nullptr || session == nullptr) {
    change.conflict_kind = "deletion";
    return {};
  }
  // Symlinks are never text-merged, whichever side holds one.
  if (is_symlink(baseline) || is_symlink(origin) || is_symlink(session)) {
    change.conflict_kind = "symlink";
    return {};
  }
  // Null when the baseline lacks the path or holds no text, which leads to the binary branch
  // below.
  auto base_text = contents(store, baseline);
  if (!base_text) return std::unexpected(base_text.error());
  std::optional<uint32_t> mode = settled_mode(baseline, *origin, *session);
  // Binary covers any side that is not readable text, a missing baseline text, and modes the
  // baseline cannot settle.
  if (!*base_text || !change.origin_text || !change.session_text || !mode) {
    change.conflict_kind = "binary";
    return {};
  }
  auto merged = merge_texts(*change.origin_text, **base_text, *change.session_text);
  if (!merged) return std::unexpected(merged.error());
  change.conflict_kind = "text";
  // The merge result is kept even when not clean, so the review can show it.
  change.merged_text = merged->text;
  // A recorded mode marks a text conflict; resolve allows a Merged choice only where one exists
  // and uses it for the stored file's mode.
  analysis.modes[change.path] = *mode;
  if (merged->clean) {
    analysis.automatic[change.path] = std::move(merged->text);
    change.kind = "modified";
    change.resolution = "merged";
  }
  return {};
}

}  // namespace

// Yields nullopt, not an error, for a missing entry, a non-file, a recorded length over
// kMaxTextLength, an empty verified read, or bytes that are not text; only store failures become
// errors.
WorkspaceResult<std::optional<std::string>> contents(const core::ObjectStore& store, const core::TreeEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  const auto* file = std::get_if<core::FileKind>(&entry->kind);
  if (file == nullptr || file->length > kMaxTextLength) return std::nullopt;
  // The recorded length comes from a manifest and may lie: the object's own
  // size decides, and never more than one byte past the limit is held.
  auto read = store.read_verified(file->digest, kMaxTextLength);
  if (!read) return std::unexpected(WorkspaceError(read.error()));
  if (!*read) return std::nullopt;
  std::string& text = **read;
  // Any NUL byte or invalid UTF-8 makes the file binary for review purposes.
  if (text.find('\0') != std::string::npos || !common::is_valid_utf8(text)) return std::nullopt;
  return std::move(*read);
}

WorkspaceResult<Analysis> analyze(const core::ObjectStore& store, const core::TreeSnapshot& baseline,
                                  const core::TreeSnapshot& origin, const core::TreeSnapshot& workspace,
                                  const core::TreeDigests& digests) {
  auto plan = core::HandoffPlan::build(baseline, origin, workspace, digests);
  if (!plan) return std::unexpected(WorkspaceError(plan.error()));
  Analysis analysis;
  analysis.plan = std::move(*plan);
  analysis.changes.reserve(analysis.plan.paths.size());
  // The cursors rely on the plan's paths being ascending, so each tree is walked once across the
  // whole loop.
  EntryCursor in_baseline(baseline), in_origin(origin), in_workspace(workspace);
  for (const core::PlannedPath& planned : analysis.plan.paths) {
    const core::TreeEntry* base_entry = in_baseline.find(planned.path);
    const core::TreeEntry* origin_entry = in_origin.find(planned.path);
    const core::TreeEntry* session_entry = in_workspace.find(planned.path);
    Change change;
    change.path = planned.path;
    // Texts are read for both sides of every path, and a store error on any path aborts the whole
    // analysis.
    auto origin_text = contents(store, origin_entry);
    if (!origin_text) return std::unexpected(origin_text.error());
    change.origin_text = std::move(*origin_text);
    auto session_text = contents(store, session_entry);
    if (!session_text) return std::unexpected(session_text.error());
    change.session_text = std::move(*session_text);

    if (is_conflict(planned.disposition)) {
      change.kind = "conflict";
    } else if (session_entry != nullptr || planned.disposition == core::Disposition::KeepOrigin) {
      change.kind = base_entry != nullptr ? "modified" : "added";
    } else {
      change.kind = "deleted";
    }

    // Non-conflicts show the side that will survive; a file/directory clash gets no text and can
    // only take a whole-path choice.
    switch (planned.disposition) {
      case core::Disposition::ApplySession:
      case core::Disposition::Converged: change.merged_text = change.session_text; break;
      case core::Disposition::KeepOrigin: change.merged_text = change.origin_text; break;
      case core::Disposition::SubtreeConflict: change.conflict_kind = "file_directory"; break;
      case core::Disposition::Conflict:
        if (auto r = classify_conflict(store, analysis, change, base_entry, origin_entry, session_entry); !r) {
          return std::unexpected(r.error());
        }
        break;
    }
    // Any conflict not settled by a clean merge clears ready; nothing in this loop sets it back to
    // true.
    if (is_conflict(planned.disposition) && !analysis.automatic.contains(planned.path)) analysis.ready = false;
    analysis.changes.push_back(std::move(change));
  }
  return analysis;
}

WorkspaceResult<std::optional<core::TreeSnapshot>> resolve(const core::ObjectStore& store, Analysis& analysis,
                                                           const core::TreeSnapshot& baseline,
                                                           const core::TreeSnapshot& origin,
                                                           const core::TreeSnapshot& workspace,
                                                           const core::TreeDigests& digests, const Choices& choices) {
  auto plan = core::HandoffPlan::build(baseline, origin, workspace, digests);
  if (!plan) return std::unexpected(WorkspaceError(plan.error()));
  // Rebuilding the plan guards against an Analysis made from different trees or digests than the
  // ones passed here.
  if (!(*plan == analysis.plan)) return std::unexpected(WorkspaceError::flow("The reviewed trees changed"));

  std::map<std::string, core::ConflictResolution, std::less<>> resolutions;
  for (const auto& [path, text] : analysis.automatic) resolutions.emplace(path, core::ConflictResolution::Session);
  // A copy, so choices can drop or replace texts without altering analysis.automatic.
  std::map<std::string, std::string> automatic = analysis.automatic;

  auto planned_at = [&](std::string_view path) -> const core::PlannedPath* {
    // Binary search is valid because the plan's paths are sorted ascending.
    auto it = std::lower_bound(plan->paths.begin(), plan->paths.end(), path,
                               [](const core::PlannedPath& p, std::string_view q) { return p.path < q; });
    return it != plan->paths.end() && it->path == path ? &*it : nullptr;
  };
  for (const auto& [path, choice] : choices) {
    const core::PlannedPath* planned = planned_at(path);
    // A choice for an unknown or non-conflicting path rejects the whole resolution rather than
    // being ignored.
    if (planned == nullptr || !is_conflict(planned->disposition)) {
      return std::unexpected(WorkspaceError::flow("No conflict exists at " + path));
    }
    auto change =
        std::find_if(analysis.changes.begin(), analysis.changes.end(), [&](const Change& c) { return c.path == path; });
    if (change == analysis.changes.end()) return std::unexpected(WorkspaceError::flow("Review change is missing"));
    // An explicit choice overrides a clean merge, so an Origin or Session pick takes that side's
    // whole file.
    automatic.erase(path);
    switch (choice.choice) {
      case Resolution::Choice::Origin:
        resolutions[path] = core::ConflictResolution::Origin;
        change->resolution = "origin";
        break;
      case Resolution::Choice::Session:
        resolutions[path] = core::ConflictResolution::Session;
        change->resolution = "session";
        break;
      case Resolution::Choice::Merged:
        // Only text conflicts have a recorded mode; deletion, symlink, binary and file/directory
        // conflicts cannot take a supplied text.
        if (!analysis.modes.contains(path)) {
          return std::unexpected(WorkspaceError::flow("This conflict requires a whole-path choice"));
        }
        resolutions[path] = core::ConflictResolution::Session;
        automatic[path] = choice.text;
        change->merged_text = choice.text;
        change->resolution = "merged";
        break;
    }
  }

  for (const core::PlannedPath& planned : plan->paths) {
    // An unresolved conflict yields nullopt rather than an error, so nothing is merged or stored,
    // though the choices already recorded stay on the changes.
    if (is_conflict(planned.disposition) && !resolutions.contains(planned.path)) {
      analysis.ready = false;
      return std::nullopt;
    }
  }
  analysis.ready = true;
  auto merged = plan->merge(baseline, origin, workspace, digests, resolutions);
  if (!merged) return std::unexpected(WorkspaceError(merged.error()));
  // The merged texts are synced together, before the snapshot naming them
  // is stored.
  core::ObjectStore::PutBatch batch(store);
  for (const auto& [path, text] : automatic) {
    // Relies on the merged entries being sorted by path; the merged text and settled mode replace
    // whatever the merge placed there.
    auto entry = std::lower_bound(merged->entries.begin(), merged->entries.end(), path,
                                  [](const core::TreeEntry& e, const std::string& p) { return e.path < p; });
    if (entry == merged->entries.end() || entry->path != path) {
      return std::unexpected(WorkspaceError::flow("Merged path is missing"));
    }
    auto mode = analysis.modes.find(path);
    if (mode == analysis.modes.end()) return std::unexpected(WorkspaceError::flow("Merged file mode is missing"));
    auto digest = batch.put_bytes(text);
    if (!digest) return std::unexpected(WorkspaceError(digest.error()));
    entry->mode = mode->second;
    entry->kind = core::FileKind{*digest, text.size()};
  }
  if (auto committed = batch.commit(); !committed) return std::unexpected(WorkspaceError(committed.error()));
  // Validated only after the merged texts replace their entries, so the checked snapshot is the
  // one returned.
  if (auto valid = merged->validate(); !valid) return std::unexpected(WorkspaceError(valid.error()));
  return std::optional<core::TreeSnapshot>(std::move(*merged));
}

WorkspaceResult<std::string> run_review(const core::ObjectStore& store, const core::Digest& baseline,
                                        const core::Digest& origin, const core::Digest& workspace,
                                        const std::optional<std::string>& choices_path) {
  // Index 0 is baseline, 1 origin, 2 workspace, in both arrays and in every later call.
  core::TreeSnapshot trees[3];
  std::optional<core::Digest> own_digests[3];
  const core::Digest* digests[3] = {&baseline, &origin, &workspace};
  for (int i = 0; i < 3; ++i) {
    auto loaded = read_stored_snapshot(store, *digests[i]);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    trees[i] = std::move(loaded->snapshot);
    own_digests[i] = loaded->own_digest;
  }
  Choices choices;
  if (choices_path) {
    auto text = common::read_regular_file(*choices_path, kMaxChoicesBytes);
    if (!text) return std::unexpected(WorkspaceError(std::move(text).error()));
    auto parsed = parse_choices(*text);
    if (!parsed) return std::unexpected(WorkspaceError(parsed.error()));
    choices = std::move(*parsed);
  }
  // Each tree's digest is known from its stored text, or else computed once,
  // for the plan and the merge.
  core::Result<core::TreeDigests> tree_digests = core::TreeDigests{};
  // Stored digests are used only when all three are known; otherwise all three are computed
  // together.
  if (own_digests[0] && own_digests[1] && own_digests[2]) {
    tree_digests = core::TreeDigests{*own_digests[0], *own_digests[1], *own_digests[2]};
  } else {
    tree_digests = core::TreeDigests::of(trees[0], trees[1], trees[2]);
  }
  if (!tree_digests) return std::unexpected(unwrap_json_error(std::move(tree_digests).error()));
  auto analysis = analyze(store, trees[0], trees[1], trees[2], *tree_digests);
  if (!analysis) return std::unexpected(std::move(analysis).error());
  auto merged = resolve(store, *analysis, trees[0], trees[1], trees[2], *tree_digests, choices);
  if (!merged) return std::unexpected(std::move(merged).error());
  std::optional<core::Digest> merged_digest;
  // The merged snapshot is stored only when resolve produced one, and the digest it is stored
  // under is what the output names.
  if (*merged) {
    auto json = snapshot_json(**merged);
    if (!json) return std::unexpected(std::move(json).error());
    auto digest = store.put_bytes(*json);
    if (!digest) return std::unexpected(WorkspaceError(digest.error()));
    merged_digest = *digest;
  }
  // The analysis is written straight into the answer: it is mostly texts
  // and may be tens of megabytes.
  std::string out = R"({"analysis":)";
  if (auto r = append_analysis_json(out, *analysis); !r) return std::unexpected(std::move(r).error());
  // Without a merge the answer is {"analysis":…,"merged":null}; with one, merged holds the quoted
  // hex digest.
  out += R"(,"merged":)";
  if (merged_digest) {
    out += '"';
    out += merged_digest->to_hex();
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace verdanook::workspace
