// Every triple of trees over small path universes, checked against a
// brute-force reading of the planning rules (quadratic scans, no ordering
// tricks) and against invariants that any correct merge has.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/handoff.h"

namespace verdanook::core {
namespace {

using Resolutions = std::map<std::string, ConflictResolution, std::less<>>;
// Short aliases used by the brute-force planner and merge below, so their rules read close to a
// table.
constexpr auto kOrigin = ConflictResolution::Origin;
constexpr auto kSession = ConflictResolution::Session;
constexpr auto kApply = Disposition::ApplySession;
constexpr auto kKeep = Disposition::KeepOrigin;
constexpr auto kConverged = Disposition::Converged;
constexpr auto kConflict = Disposition::Conflict;
constexpr auto kSubtree = Disposition::SubtreeConflict;

// Files get mode 0644 and differ only by the digest and length of their content; links get mode
// 0777. Directories differ by mode alone, which is how '7' in a universe makes a directory that
// conflicts with a plain 'D'.
TreeEntry dir(std::string path, uint32_t mode = 0755) { return {std::move(path), mode, DirectoryKind{}}; }
TreeEntry file(std::string path, std::string_view content) {
  return {std::move(path), 0644, FileKind{Digest::of_bytes(content), content.size()}};
}
TreeEntry link(std::string path, std::string target) { return {std::move(path), 0777, SymlinkKind{std::move(target)}}; }

// "{ d/ d/f=1 l->t d7/(700) }", files named by the first hex digit pair of
// their content digest.
std::string describe(const TreeSnapshot& t) {
  // Any directory whose mode is not 0755 prints as "/(700)", which is exact only because universes
  // use 0755 and 0700 alone.
  std::string out = "{";
  for (const auto& e : t.entries) {
    out += " " + e.path;
    if (e.is_directory()) {
      out += e.mode == 0755 ? "/" : "/(700)";
    } else if (auto* f = std::get_if<FileKind>(&e.kind)) {
      out += "=" + f->digest.to_hex().substr(0, 2);
    } else {
      out += "->" + std::get<SymlinkKind>(e.kind).target;
    }
  }
  return out + " }";
}

std::string describe(const std::vector<PlannedPath>& paths) {
  std::string out = "[";
  for (const auto& p : paths) out += " " + p.path + ":" + disposition_name(p.disposition);
  return out + " ]";
}

// Absence is not listed in `kinds`; all_trees always tries leaving the path out as well.
struct UniversePath {
  std::string path;
  std::vector<TreeEntry> kinds;  // what may stand at the path besides nothing
};

// `kinds` names the entries: D directory, 7 directory with mode 0700, 1 and 2
// files of different content, l a link.
UniversePath at(const std::string& path, std::string_view kinds) {
  // Letters other than D, 7, 1, 2 and l add nothing, so a typo silently shrinks the universe.
  UniversePath u{path, {}};
  for (char k : kinds) {
    switch (k) {
      case 'D': u.kinds.push_back(dir(path)); break;
      case '7': u.kinds.push_back(dir(path, 0700)); break;
      case '1': u.kinds.push_back(file(path, "1")); break;
      case '2': u.kinds.push_back(file(path, "2")); break;
      case 'l': u.kinds.push_back(link(path, "t")); break;
    }
  }
  return u;
}

// Every valid tree: a path may be present only when its parent is a
// directory.
std::vector<TreeSnapshot> all_trees(const std::vector<UniversePath>& universe) {
  // Each path in universe order is either left out or given one of its kinds. The parent check
  // looks only at entries already chosen, so parents must come before children; check_universe
  // asserts the sorted order that guarantees this. Example: "d", "d/e", "d/e/f" each with kinds
  // "D712" give 1 + 2 + 2 × (1 + 2 + 2 × 5) = 29 trees.
  std::vector<TreeSnapshot> out;
  std::vector<TreeEntry> current;
  std::function<void(size_t)> walk = [&](size_t i) {
    if (i == universe.size()) {
      TreeSnapshot t;
      t.entries = current;
      out.push_back(std::move(t));
      return;
    }
    // The absent choice is explored first, before any kind is pushed.
    walk(i + 1);
    const std::string& path = universe[i].path;
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
      const std::string_view parent(path.data(), slash);
      bool parent_is_directory = false;
      for (const auto& e : current) parent_is_directory |= e.path == parent && e.is_directory();
      if (!parent_is_directory) return;
    }
    for (const auto& kind : universe[i].kinds) {
      current.push_back(kind);
      walk(i + 1);
      current.pop_back();
    }
  };
  walk(0);
  return out;
}

// "a/x" is below "a", but "a-b" is not (the next character is '-'), and no path is below itself.
bool strictly_below(std::string_view q, std::string_view p) {
  return q.size() > p.size() && q.substr(0, p.size()) == p && q[p.size()] == '/';
}

const TreeEntry* find(const TreeSnapshot& t, const std::string& path) {
  for (const auto& e : t.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// Directories compare by mode alone, since the kind index check already matched them.
bool naive_same(const TreeEntry* x, const TreeEntry* y) {
  if (!x || !y) return !x && !y;
  if (x->mode != y->mode || x->kind.index() != y->kind.index()) return false;
  if (auto* f = std::get_if<FileKind>(&x->kind)) {
    const auto& g = std::get<FileKind>(y->kind);
    return f->digest == g.digest && f->length == g.length;
  }
  if (auto* l = std::get_if<SymlinkKind>(&x->kind)) return l->target == std::get<SymlinkKind>(y->kind).target;
  return true;
}

struct NaiveChoice {
  bool automatic;
  const TreeEntry* entry;
};

// The order matters: equal origin and session win first (this covers both absent), then an
// unchanged origin yields the session and an unchanged session yields the origin. An automatic
// choice with a null entry means the path is deleted.
NaiveChoice naive_automatic(const TreeEntry* b, const TreeEntry* o, const TreeEntry* s) {
  if (naive_same(o, s)) return {true, o};
  if (naive_same(o, b)) return {true, s};
  if (naive_same(s, b)) return {true, o};
  return {false, nullptr};
}

// nullopt means the path is not listed in the plan. A path deleted on both sides is Converged, and
// so is the same new entry on both sides.
std::optional<Disposition> naive_change(const TreeEntry* b, const TreeEntry* o, const TreeEntry* s) {
  if (o && s && naive_same(o, s)) return naive_same(b, o) ? std::nullopt : std::optional(kConverged);
  if (!o && !s) return b ? std::optional(kConverged) : std::nullopt;
  if (naive_same(b, o)) return kApply;
  if (naive_same(b, s)) return kKeep;
  return kConflict;
}

struct NaivePlan {
  std::vector<std::string> all;  // union of paths, sorted
  std::vector<std::string> roots;
  std::vector<PlannedPath> paths;
};

// Roots are found in sorted order, and paths under an earlier root are skipped, so the roots never
// nest. A path becomes a root when something survives below it but its own outcome is not a
// directory, or when it conflicts and one side lacks a directory while the other side has entries
// below.
NaivePlan naive_plan(const TreeSnapshot& b, const TreeSnapshot& o, const TreeSnapshot& s) {
  std::set<std::string> all;
  for (const auto* t : {&b, &o, &s}) {
    for (const auto& e : t->entries) all.insert(e.path);
  }
  NaivePlan out{{all.begin(), all.end()}, {}, {}};
  auto under_root = [&](const std::string& p) {
    for (const auto& r : out.roots) {
      if (strictly_below(p, r)) return true;
    }
    return false;
  };
  for (const auto& p : out.all) {
    if (under_root(p)) continue;
    const TreeEntry *pb = find(b, p), *po = find(o, p), *ps = find(s, p);
    const NaiveChoice choice = naive_automatic(pb, po, ps);
    // An unresolved choice counts as a directory here, so a conflict at p can only become a root
    // through the second rule, `lacks`.
    const bool merges_to_directory = !choice.automatic || (choice.entry && choice.entry->is_directory());
    bool survives = false, origin_below = false, session_below = false;
    for (const auto& q : out.all) {
      if (!strictly_below(q, p)) continue;
      const NaiveChoice c = naive_automatic(find(b, q), find(o, q), find(s, q));
      survives |= !c.automatic || c.entry != nullptr;
      origin_below |= find(o, q) != nullptr;
      session_below |= find(s, q) != nullptr;
    }
    const bool conflicts = naive_change(pb, po, ps) == kConflict;
    // Example: an origin file at "a" with a session directory "a" holding "a/x" makes `lacks`
    // true.
    const bool lacks = (!(po && po->is_directory()) && session_below) || (!(ps && ps->is_directory()) && origin_below);
    if ((survives && !merges_to_directory) || (conflicts && lacks)) out.roots.push_back(p);
  }
  // A root is listed once as SubtreeConflict, and its descendants are left out of the plan
  // entirely.
  for (const auto& p : out.all) {
    if (under_root(p)) continue;
    if (std::find(out.roots.begin(), out.roots.end(), p) != out.roots.end()) {
      out.paths.push_back({p, kSubtree});
    } else if (auto change = naive_change(find(b, p), find(o, p), find(s, p))) {
      out.paths.push_back({p, *change});
    }
  }
  return out;
}

// Expects a resolution for every choice the plan needs.
TreeSnapshot naive_merge(const NaivePlan& plan, const TreeSnapshot& b, const TreeSnapshot& o, const TreeSnapshot& s,
                         const Resolutions& resolutions) {
  // With non-nesting roots at most one root matches p, the root itself included. resolutions.at
  // throws when a needed choice is absent, which is the precondition stated above.
  TreeSnapshot out;
  for (const auto& p : plan.all) {
    const TreeEntry* chosen = nullptr;
    const std::string* root = nullptr;
    for (const auto& r : plan.roots) {
      if (p == r || strictly_below(p, r)) root = &r;
    }
    const NaiveChoice choice = naive_automatic(find(b, p), find(o, p), find(s, p));
    const std::string* decides = root ? root : choice.automatic ? nullptr : &p;
    if (decides) {
      chosen = resolutions.at(*decides) == kOrigin ? find(o, p) : find(s, p);
    } else {
      chosen = choice.entry;
    }
    if (chosen) out.entries.push_back(*chosen);
  }
  // The excluded paths are the sorted, deduplicated union of the origin's and the session's.
  std::set<std::string> excluded(o.excluded_paths.begin(), o.excluded_paths.end());
  excluded.insert(s.excluded_paths.begin(), s.excluded_paths.end());
  out.excluded_paths.assign(excluded.begin(), excluded.end());
  return out;
}

// Swapping origin and session turns ApplySession into KeepOrigin and back; Converged, Conflict and
// SubtreeConflict are symmetric.
Disposition swapped(Disposition d) {
  if (d == kApply) return kKeep;
  if (d == kKeep) return kApply;
  return d;
}

struct Tally {
  uint64_t triples = 0;
  uint64_t merges = 0;
  uint64_t roots = 0;
};

// Empty when the triple passes; otherwise what went wrong.
std::string check_triple(const TreeSnapshot& b, const TreeSnapshot& o, const TreeSnapshot& s, Tally& tally) {
  // The checks run in order: the plan against the brute-force plan, then the mirrored plan, then
  // the failure without choices, then every combination of choices.
  auto plan = HandoffPlan::build(b, o, s);
  if (!plan) return "build failed: " + plan.error().message();
  const NaivePlan want = naive_plan(b, o, s);
  if (plan->paths != want.paths) {
    return "plan differs: got " + describe(plan->paths) + ", brute force " + describe(want.paths);
  }
  for (size_t i = 0; i < want.roots.size(); ++i) {
    for (size_t j = 0; j < want.roots.size(); ++j) {
      if (strictly_below(want.roots[j], want.roots[i])) return "nested roots";
    }
  }
  tally.roots += want.roots.size();

  // Origin and session play symmetric parts.
  auto mirror = HandoffPlan::build(b, s, o);
  if (!mirror) return "mirrored build failed: " + mirror.error().message();
  if (mirror->paths.size() != plan->paths.size()) return "mirrored plan differs";
  for (size_t i = 0; i < plan->paths.size(); ++i) {
    if (mirror->paths[i].path != plan->paths[i].path ||
        mirror->paths[i].disposition != swapped(plan->paths[i].disposition)) {
      return "mirrored plan differs";
    }
  }

  std::vector<std::string> choices;
  for (const auto& p : plan->paths) {
    if (p.disposition == kConflict || p.disposition == kSubtree) choices.push_back(p.path);
  }
  // With equal origin and session, naive_automatic picks the origin at every path, so no choice
  // can arise.
  if (o == s && !choices.empty()) return "equal origin and session need a choice";
  if (!choices.empty()) {
    // Plan paths are in byte order, so the first choice collected is the path the
    // MissingResolution error must name.
    auto missing = plan->merge(b, o, s, {});
    if (missing || missing.error().kind() != Error::Kind::MissingResolution || missing.error().text() != choices[0]) {
      return "merge without choices does not name " + choices[0];
    }
  }

  // Bit i of the mask picks the session for choices[i]. For example, with two choices, mask 2
  // takes the origin for the first and the session for the second, and masks 0 to 3 cover every
  // case.
  for (uint32_t mask = 0; mask < (1u << choices.size()); ++mask) {
    Resolutions resolutions, flipped;
    for (size_t i = 0; i < choices.size(); ++i) {
      const bool session = mask >> i & 1;
      resolutions[choices[i]] = session ? kSession : kOrigin;
      flipped[choices[i]] = session ? kOrigin : kSession;
    }
    auto merged = plan->merge(b, o, s, resolutions);
    ++tally.merges;
    const std::string which = " (choice mask " + std::to_string(mask) + ")";
    if (!merged) return "merge failed: " + merged.error().message() + which;
    if (!merged->validate()) return "merged tree does not validate" + which;
    if (*merged != naive_merge(want, b, o, s, resolutions)) {
      return "merge differs from the brute-force merge" + which + ": got " + describe(*merged);
    }
    if (o == s && *merged != o) return "equal origin and session: merged is not the origin";
    if (o == b && *merged != s) return "unchanged origin: merged is not the session";
    if (s == b && *merged != o) return "unchanged session: merged is not the origin";
    // Only the all-origin mask is mirrored. In the mirrored plan, `flipped` picks the session,
    // which is the original origin tree, so the results must match.
    if (mask == 0) {
      auto mirrored = mirror->merge(b, s, o, flipped);
      if (!mirrored || *mirrored != *merged) return "mirrored merge differs" + which;
    }
  }
  ++tally.triples;
  return {};
}

void check_universe(const std::vector<UniversePath>& universe, size_t expected_trees) {
  // The sorted order is what lets all_trees find each parent among the paths chosen before it.
  for (size_t i = 1; i < universe.size(); ++i) ASSERT_LT(universe[i - 1].path, universe[i].path);
  const auto trees = all_trees(universe);
  ASSERT_EQ(trees.size(), expected_trees);
  for (const auto& t : trees) ASSERT_TRUE(t.validate()) << describe(t);

  Tally tally;
  for (const auto& b : trees) {
    for (const auto& o : trees) {
      for (const auto& s : trees) {
        const std::string failure = check_triple(b, o, s, tally);
        ASSERT_EQ(failure, "") << "\n baseline " << describe(b) << "\n origin   " << describe(o) << "\n session  "
                               << describe(s);
      }
    }
  }
  // Guards against a universe that never exercises the interesting cases.
  EXPECT_GT(tally.roots, tally.triples / 100);
  ::testing::Test::RecordProperty("triples", std::to_string(tally.triples));
  ::testing::Test::RecordProperty("merges", std::to_string(tally.merges));
}

// Directory modes make directory-against-directory conflicts, which are
// merged path by path.
TEST(HandoffPlanExhaustive, ThreeLevels) {
  // 29 trees give 29³ = 24,389 triples, each merged under every mask.
  check_universe({at("d", "D712"), at("d/e", "D712"), at("d/e/f", "D712")}, 29);
}

TEST(HandoffPlanExhaustive, DirectoryWithTwoChildren) {
  // A directory is 'D' or '7', each with 4 × 4 child combinations; a file or nothing stands alone,
  // giving 2 × 16 + 2 = 34.
  check_universe({at("a", "D71"), at("a/x", "D71"), at("a/y", "D71")}, 34);
}

// "a-b" sorts between "a" and "a/x".
TEST(HandoffPlanExhaustive, SiblingBetweenDirectoryAndChild) {
  // "a-b" is independent of "a" (4 kinds), and "a/x" exists only under a directory "a": 3 × 4 + 4
  // × 4 = 28. This checks that a root at "a" never takes in "a-b".
  check_universe({at("a", "D1l"), at("a-b", "D1l"), at("a/x", "D1l")}, 28);
}

}  // namespace
}  // namespace verdanook::core
