// Three-way review: the handoff plan of baseline, origin and session
// workspace turned into change records with the texts a reviewer needs,
// conflicting texts merged by `git merge-file`, the reviewer's choices taken
// from a choices file, and, once every conflict has an answer, the merged
// tree.
//
// Single-threaded; text merges run one `git` at a time, in plan order, each
// in its own fresh 0700 temporary directory that is also git's working
// directory (so no repository configuration around the caller is read).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/handoff.h"
#include "core/snapshot.h"
#include "core/store.h"
#include "workspace/error.h"

namespace verdanook::workspace {

// A file's text is read only up to this recorded length (inclusive).
inline constexpr uint64_t kMaxTextLength = 2 * 1024 * 1024;
// A choices file holds at most one merged text per conflict; a file larger
// than this is refused before it is read.
inline constexpr uint64_t kMaxChoicesBytes = uint64_t{256} << 20;

struct Change {
  std::string path;
  std::string kind;                          // "added", "modified", "deleted", "conflict"
  std::optional<std::string> conflict_kind;  // "file_directory", "deletion", "symlink", "text", "binary"
  std::optional<std::string> origin_text;
  std::optional<std::string> session_text;
  std::optional<std::string> merged_text;
  std::optional<std::string> resolution;  // "origin", "session", "merged"
  bool operator==(const Change&) const = default;
};

struct Analysis {
  core::HandoffPlan plan;
  std::vector<Change> changes;  // one per planned path, plan order
  bool ready = true;
  std::map<std::string, std::string> automatic;  // clean text merges, byte order
  std::map<std::string, uint32_t> modes;         // settled modes of merged texts
};

// One reviewer's answer for a conflict.
struct Resolution {
  enum class Choice { Origin, Session, Merged };
  Choice choice = Choice::Origin;
  std::string text;  // Merged only
  bool operator==(const Resolution&) const = default;
};
using Choices = std::map<std::string, Resolution>;  // byte order of path

// The text of a file entry of at most kMaxTextLength recorded bytes whose
// stored content holds no NUL and is valid UTF-8; nullopt otherwise (also
// for no entry, a directory or a link). Never reads more than
// kMaxTextLength + 1 bytes, whatever the recorded length says.
WorkspaceResult<std::optional<std::string>> contents(const core::ObjectStore& store, const core::TreeEntry* entry);

// The choices file: a JSON object from path to {"choice":"origin"|"session"}
// or {"choice":"merged","text":…}. A repeated path keeps its last value; a
// repeated key inside a record is refused. Json errors only.
std::expected<Choices, common::json::Error> parse_choices(std::string_view text);

// `digests` are core::TreeDigests::of the three trees.
WorkspaceResult<Analysis> analyze(const core::ObjectStore& store, const core::TreeSnapshot& baseline,
                                  const core::TreeSnapshot& origin, const core::TreeSnapshot& workspace,
                                  const core::TreeDigests& digests);

// Applies `choices` to `analysis` (only changes' merged_text and resolution
// and `ready` change) and returns the merged, validated tree once every
// conflict is answered, nullopt otherwise. Merged texts are stored.
WorkspaceResult<std::optional<core::TreeSnapshot>> resolve(const core::ObjectStore& store, Analysis& analysis,
                                                           const core::TreeSnapshot& baseline,
                                                           const core::TreeSnapshot& origin,
                                                           const core::TreeSnapshot& workspace,
                                                           const core::TreeDigests& digests, const Choices& choices);

// Compact JSON of the analysis: {"plan":…,"changes":[…],"ready":…,
// "automatic":{…},"modes":{…}}; absent optional change keys are left out.
WorkspaceResult<std::string> analysis_json(const Analysis& analysis);
// The same appended to `out` (left as it was on failure).
WorkspaceResult<void> append_analysis_json(std::string& out, const Analysis& analysis);

// The review subcommand: load the three snapshots, read and parse the
// choices file (Io: a regular file of at most kMaxChoicesBytes; Json),
// analyze, resolve, store the merged snapshot.
// Returns the ReviewOutput record {"analysis":…,"merged":<digest>|null},
// compact, without a trailing newline.
WorkspaceResult<std::string> run_review(const core::ObjectStore& store, const core::Digest& baseline,
                                        const core::Digest& origin, const core::Digest& workspace,
                                        const std::optional<std::string>& choices_path);

}  // namespace verdanook::workspace
