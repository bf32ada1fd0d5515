// Planning works on one sorted vector: the union of the three snapshots'
// paths, each slot pointing at the entry of every snapshot that has it. The
// paths strictly below P are exactly the slots in [P + "/", P + "0") ('0'
// follows '/' in ASCII); that range is contiguous in the vector but need not
// start right after P ("a-b" sorts between "a" and "a/b"). Prefix counts
// over the vector answer "is there something below P" in two binary
// searches, so a plan costs O(n log n) whatever the shape of the trees.
#include "core/handoff.h"

#include <algorithm>

#include "common/json_write.h"

namespace verdanook::core {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

struct Slot {
  const std::string* path;
  const TreeEntry* baseline;
  const TreeEntry* origin;
  const TreeEntry* session;
};

// Everything build and merge need besides the digests.
struct Analysis {
  std::vector<Slot> slots;  // byte order of path
  std::vector<std::optional<const TreeEntry*>> automatic;
  std::vector<std::optional<Disposition>> change;  // nullopt: unchanged
  // Per slot: the slot of the root that governs it (itself for a root), or
  // kNone.
  std::vector<size_t> root_of;
};

std::vector<Slot> union_of(const TreeSnapshot& baseline, const TreeSnapshot& origin, const TreeSnapshot& session) {
  const auto& b = baseline.entries;
  const auto& o = origin.entries;
  const auto& s = session.entries;
  std::vector<Slot> out;
  out.reserve(std::max({b.size(), o.size(), s.size()}));
  size_t i = 0, j = 0, k = 0;
  while (i < b.size() || j < o.size() || k < s.size()) {
    const std::string* least = nullptr;
    for (const std::string* p : {i < b.size() ? &b[i].path : nullptr, j < o.size() ? &o[j].path : nullptr,
                                 k < s.size() ? &s[k].path : nullptr}) {
      if (p && (!least || *p < *least)) least = p;
    }
    Slot slot{least, nullptr, nullptr, nullptr};
    if (i < b.size() && b[i].path == *least) slot.baseline = &b[i++];
    if (j < o.size() && o[j].path == *least) slot.origin = &o[j++];
    if (k < s.size() && s[k].path == *least) slot.session = &s[k++];
    out.push_back(slot);
  }
  return out;
}

std::optional<Disposition> change_of(const TreeEntry* baseline, const TreeEntry* origin, const TreeEntry* session) {
  if (same_entry(origin, session)) {
    if (same_entry(baseline, origin)) return std::nullopt;
    return Disposition::Converged;
  }
  if (same_entry(baseline, origin)) return Disposition::ApplySession;
  if (same_entry(baseline, session)) return Disposition::KeepOrigin;
  return Disposition::Conflict;
}

// Counts of slots with some property, so that any range can be asked in O(1).
class PrefixCount {
 public:
  explicit PrefixCount(size_t n) : sums_(n + 1, 0) {}
  void set(size_t i, bool value) { sums_[i + 1] = sums_[i] + (value ? 1 : 0); }
  bool any(size_t begin, size_t end) const { return sums_[end] > sums_[begin]; }

 private:
  std::vector<size_t> sums_;
};

bool is_directory(const TreeEntry* e) { return e && e->is_directory(); }

Result<Analysis> analyze(const TreeSnapshot& baseline, const TreeSnapshot& origin, const TreeSnapshot& session) {
  for (const TreeSnapshot* tree : {&baseline, &origin, &session}) {
    if (auto ok = tree->validate(); !ok) return std::unexpected(ok.error());
  }

  Analysis a;
  a.slots = union_of(baseline, origin, session);
  const size_t n = a.slots.size();
  a.automatic.resize(n);
  a.change.resize(n);
  a.root_of.assign(n, kNone);
  PrefixCount survives(n), in_origin(n), in_session(n);
  for (size_t i = 0; i < n; ++i) {
    const Slot& s = a.slots[i];
    a.automatic[i] = automatic_entry(s.baseline, s.origin, s.session);
    a.change[i] = change_of(s.baseline, s.origin, s.session);
    // Without an automatic choice the path conflicts, and either choice may
    // keep something there.
    survives.set(i, !a.automatic[i] || *a.automatic[i] != nullptr);
    in_origin.set(i, s.origin != nullptr);
    in_session.set(i, s.session != nullptr);
  }

  std::string key;
  auto lower_bound = [&](size_t from, char last) {
    key.back() = last;
    auto it = std::lower_bound(a.slots.begin() + static_cast<ptrdiff_t>(from), a.slots.end(), key,
                               [](const Slot& slot, const std::string& k) { return *slot.path < k; });
    return static_cast<size_t>(it - a.slots.begin());
  };

  for (size_t i = 0; i < n; ++i) {
    if (a.root_of[i] != kNone) continue;  // below a root already found
    const Slot& s = a.slots[i];
    key.assign(*s.path);
    key.push_back('/');
    const size_t below_begin = lower_bound(i + 1, '/');
    const size_t below_end = lower_bound(below_begin, '0');

    const auto& choice = a.automatic[i];
    const bool merges_to_directory = !choice || is_directory(*choice);
    const bool survives_below = survives.any(below_begin, below_end);
    const bool conflicts = a.change[i] == Disposition::Conflict;
    const bool side_lacks_directory = (!is_directory(s.origin) && in_session.any(below_begin, below_end)) ||
                                      (!is_directory(s.session) && in_origin.any(below_begin, below_end));
    if ((survives_below && !merges_to_directory) || (conflicts && side_lacks_directory)) {
      // Roots never nest, so these ranges are disjoint: marking is O(n) in all.
      a.root_of[i] = i;
      std::fill(a.root_of.begin() + static_cast<ptrdiff_t>(below_begin),
                a.root_of.begin() + static_cast<ptrdiff_t>(below_end), i);
    }
  }
  return a;
}

HandoffPlan plan_of(const Analysis& a, const TreeDigests& digests) {
  HandoffPlan plan;
  for (size_t i = 0; i < a.slots.size(); ++i) {
    const size_t root = a.root_of[i];
    if (root == i) {
      plan.paths.push_back({*a.slots[i].path, Disposition::SubtreeConflict});
    } else if (root == kNone && a.change[i]) {
      plan.paths.push_back({*a.slots[i].path, *a.change[i]});
    }
  }
  plan.baseline_digest = digests.baseline;
  plan.origin_digest = digests.origin;
  plan.session_digest = digests.session;
  return plan;
}

const TreeEntry* pick(ConflictResolution r, const Slot& slot) {
  return r == ConflictResolution::Origin ? slot.origin : slot.session;
}

}  // namespace

const char* disposition_name(Disposition d) {
  switch (d) {
    case Disposition::ApplySession: return "apply_session";
    case Disposition::KeepOrigin: return "keep_origin";
    case Disposition::Converged: return "converged";
    case Disposition::Conflict: return "conflict";
    case Disposition::SubtreeConflict: return "subtree_conflict";
  }
  return "";
}

bool same_entry(const TreeEntry* a, const TreeEntry* b) {
  if (!a || !b) return a == b;
  // The variants compare their own fields: digest and length, or target.
  return a->mode == b->mode && a->kind == b->kind;
}

std::optional<const TreeEntry*> automatic_entry(const TreeEntry* baseline, const TreeEntry* origin,
                                                const TreeEntry* session) {
  if (same_entry(origin, session)) return origin;
  if (same_entry(origin, baseline)) return session;
  if (same_entry(session, baseline)) return origin;
  return std::nullopt;
}

Result<TreeDigests> TreeDigests::of(const TreeSnapshot& baseline, const TreeSnapshot& origin,
                                    const TreeSnapshot& session) {
  TreeDigests digests;
  Digest* out[] = {&digests.baseline, &digests.origin, &digests.session};
  const TreeSnapshot* trees[] = {&baseline, &origin, &session};
  for (int t = 0; t < 3; ++t) {
    auto d = trees[t]->digest();
    if (!d) return std::unexpected(d.error());
    *out[t] = *d;
  }
  return digests;
}

Result<HandoffPlan> HandoffPlan::build(const TreeSnapshot& baseline, const TreeSnapshot& origin,
                                       const TreeSnapshot& session) {
  // Validation failures come before digest failures.
  auto a = analyze(baseline, origin, session);
  if (!a) return std::unexpected(a.error());
  auto digests = TreeDigests::of(baseline, origin, session);
  if (!digests) return std::unexpected(digests.error());
  return plan_of(*a, *digests);
}

Result<HandoffPlan> HandoffPlan::build(const TreeSnapshot& baseline, const TreeSnapshot& origin,
                                       const TreeSnapshot& session, const TreeDigests& digests) {
  auto a = analyze(baseline, origin, session);
  if (!a) return std::unexpected(a.error());
  return plan_of(*a, digests);
}

namespace {

// The merge once the trees are analysed and their plan checked.
Result<TreeSnapshot> merge_analysed(const Analysis& analysis, const TreeSnapshot& origin, const TreeSnapshot& session,
                                    const std::map<std::string, ConflictResolution, std::less<>>& resolutions) {
  TreeSnapshot merged;
  merged.entries.reserve(analysis.slots.size());
  // A root's choice, looked up when the root is met; its subtree follows it.
  std::vector<std::optional<ConflictResolution>> root_choice(analysis.slots.size());
  for (size_t i = 0; i < analysis.slots.size(); ++i) {
    const Slot& slot = analysis.slots[i];
    const TreeEntry* chosen = nullptr;
    const size_t root = analysis.root_of[i];
    if (root == i || (root == kNone && !analysis.automatic[i])) {
      auto it = resolutions.find(*slot.path);
      if (it == resolutions.end()) return std::unexpected(Error::missing_resolution(*slot.path));
      root_choice[i] = it->second;
      chosen = pick(it->second, slot);
    } else if (root != kNone) {
      chosen = pick(*root_choice[root], slot);
    } else {
      chosen = *analysis.automatic[i];
    }
    if (chosen) merged.entries.push_back(*chosen);
  }

  merged.excluded_paths = origin.excluded_paths;
  merged.excluded_paths.insert(merged.excluded_paths.end(), session.excluded_paths.begin(),
                               session.excluded_paths.end());
  std::sort(merged.excluded_paths.begin(), merged.excluded_paths.end());
  merged.excluded_paths.erase(std::unique(merged.excluded_paths.begin(), merged.excluded_paths.end()),
                              merged.excluded_paths.end());

  if (auto ok = merged.validate(); !ok) return std::unexpected(ok.error());
  return merged;
}

}  // namespace

Result<TreeSnapshot> HandoffPlan::merge(
    const TreeSnapshot& baseline, const TreeSnapshot& origin, const TreeSnapshot& session,
    const std::map<std::string, ConflictResolution, std::less<>>& resolutions) const {
  auto a = analyze(baseline, origin, session);
  if (!a) return std::unexpected(a.error());
  auto digests = TreeDigests::of(baseline, origin, session);
  if (!digests) return std::unexpected(digests.error());
  // Equal plans have equal roots, so the analysis' roots are this plan's.
  if (!(plan_of(*a, *digests) == *this)) {
    return std::unexpected(Error::invalid_snapshot("handoff inputs no longer match the plan"));
  }
  return merge_analysed(*a, origin, session, resolutions);
}

Result<TreeSnapshot> HandoffPlan::merge(
    const TreeSnapshot& baseline, const TreeSnapshot& origin, const TreeSnapshot& session, const TreeDigests& digests,
    const std::map<std::string, ConflictResolution, std::less<>>& resolutions) const {
  auto a = analyze(baseline, origin, session);
  if (!a) return std::unexpected(a.error());
  if (!(plan_of(*a, digests) == *this)) {
    return std::unexpected(Error::invalid_snapshot("handoff inputs no longer match the plan"));
  }
  return merge_analysed(*a, origin, session, resolutions);
}

Result<std::string> HandoffPlan::to_json() const {
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  w.key("baseline_digest").string(baseline_digest.to_hex());
  w.key("origin_digest").string(origin_digest.to_hex());
  w.key("session_digest").string(session_digest.to_hex());
  w.key("paths").begin_array();
  for (const PlannedPath& p : paths) {
    w.begin_object().key("path").string(p.path).key("disposition").string(disposition_name(p.disposition)).end_object();
  }
  w.end_array().end_object();
  if (auto ok = w.finish(); !ok) return std::unexpected(Error::json(std::move(ok.error())));
  return out;
}

}  // namespace verdanook::core
