// HandoffPlan: the three-way comparison of a baseline, the origin as it is
// now and a session's workspace, and the merge that builds the resulting tree
// from it and the user's choices. Pure: works on snapshots in memory, compares
// file contents only through their digests. Both operations cost
// O(n log n) in the number of paths; thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/snapshot.h"

namespace verdanook::core {

enum class Disposition : uint8_t {
  ApplySession = 0,     // "apply_session"
  KeepOrigin = 1,       // "keep_origin"
  Converged = 2,        // "converged"
  Conflict = 3,         // "conflict"
  SubtreeConflict = 4,  // "subtree_conflict"
};
const char* disposition_name(Disposition d);

enum class ConflictResolution : uint8_t {
  Origin = 0,
  Session = 1,
};

struct PlannedPath {
  std::string path;
  Disposition disposition;
  bool operator==(const PlannedPath&) const = default;
};

// "Same entry": equal mode and kind, and for files equal digest and length,
// for links equal target. Absent (nullptr) equals only absent.
bool same_entry(const TreeEntry* a, const TreeEntry* b);

// The automatic choice at one path: nullopt when there is none; otherwise the
// chosen entry, which may be absent (inner nullptr).
std::optional<const TreeEntry*> automatic_entry(const TreeEntry* baseline, const TreeEntry* origin,
                                                const TreeEntry* session);

// The digests of a plan's three trees (of their compact JSON), computed once
// where the same trees are planned and merged more than once.
struct TreeDigests {
  Digest baseline;
  Digest origin;
  Digest session;
  // Json when a digest cannot be computed.
  static Result<TreeDigests> of(const TreeSnapshot& baseline, const TreeSnapshot& origin, const TreeSnapshot& session);
};

struct HandoffPlan {
  Digest baseline_digest;
  Digest origin_digest;
  Digest session_digest;
  std::vector<PlannedPath> paths;  // byte order of path

  bool operator==(const HandoffPlan&) const = default;

  // Validates baseline, origin and session in that order (the first failure
  // is returned); Json when a digest cannot be computed.
  static Result<HandoffPlan> build(const TreeSnapshot& baseline, const TreeSnapshot& origin,
                                   const TreeSnapshot& session);
  // The same with the trees' digests already known (`digests` must be
  // TreeDigests::of these trees).
  static Result<HandoffPlan> build(const TreeSnapshot& baseline, const TreeSnapshot& origin,
                                   const TreeSnapshot& session, const TreeDigests& digests);
  // The merged, validated tree; the resolutions map path texts to choices
  // (one per conflict, one per subtree-conflict root covering its subtree;
  // others are ignored). Fails as build does; InvalidSnapshot "handoff
  // inputs no longer match the plan" when the trees no longer give this
  // plan; MissingResolution with the first path, in byte order, that needs
  // a choice and has none.
  Result<TreeSnapshot> merge(const TreeSnapshot& baseline, const TreeSnapshot& origin, const TreeSnapshot& session,
                             const std::map<std::string, ConflictResolution, std::less<>>& resolutions) const;
  // The same with the trees' digests already known, as for build.
  Result<TreeSnapshot> merge(const TreeSnapshot& baseline, const TreeSnapshot& origin, const TreeSnapshot& session,
                             const TreeDigests& digests,
                             const std::map<std::string, ConflictResolution, std::less<>>& resolutions) const;

  // Compact JSON: {"baseline_digest":…,"origin_digest":…,"session_digest":…,
  // "paths":[{"path":…,"disposition":"apply_session"},…]}.
  Result<std::string> to_json() const;
};

}  // namespace verdanook::core
