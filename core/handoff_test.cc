/*
 * Tests how three trees are merged: a baseline, an origin and a session. same_entry and
 * automatic_entry settle a single path. HandoffPlan::build turns the three trees into a sorted
 * list of planned paths, each with a disposition. merge applies that plan plus the user's per-path
 * choices to produce one tree. The scenario table runs every plan and merge twice, once letting
 * the code hash the trees and once passing precomputed TreeDigests, and both runs must agree.
 * Other tests pin down the order of input validation, error kinds and texts, compact JSON output
 * and plan equality.
 */
#include "core/handoff.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace verdanook::core {

// Readable failures: "d/(755) d/f=<digest prefix>:<length>(644) l->t(777)".
static void PrintTo(const TreeEntry& e, std::ostream* os) {
  *os << e.path;
  // A directory prints a trailing slash, a file prints a short digest prefix and its length, and
  // anything else is printed as a symlink target.
  if (e.is_directory()) {
    *os << "/";
  } else if (auto* f = std::get_if<FileKind>(&e.kind)) {
    *os << "=" << f->digest.to_hex().substr(0, 6) << ":" << f->length;
  } else {
    *os << "->" << std::get<SymlinkKind>(e.kind).target;
  }
  *os << "(" << std::oct << e.mode << std::dec << ")";
}
// The entries are printed in stored order, followed by the excluded paths, for example "{ d/(755)
// d/f=ab12cd:1(644) | excluded: q }".
static void PrintTo(const TreeSnapshot& t, std::ostream* os) {
  *os << "{";
  for (const auto& e : t.entries) {
    *os << " ";
    PrintTo(e, os);
  }
  *os << " | excluded:";
  for (const auto& x : t.excluded_paths) *os << " " << x;
  *os << " }";
}
// Prints the path and disposition name, for example "f:apply_session".
static void PrintTo(const PlannedPath& p, std::ostream* os) { *os << p.path << ":" << disposition_name(p.disposition); }

namespace {

using Resolutions = std::map<std::string, ConflictResolution, std::less<>>;
// Short names for the two possible answers to a conflict, used in the resolution maps of the
// scenario table.
constexpr auto kOrigin = ConflictResolution::Origin;
constexpr auto kSession = ConflictResolution::Session;

// Builders with default modes: 0755 for directories, 0644 for files and 0777 for links.
TreeEntry dir(std::string path, uint32_t mode = 0755) { return {std::move(path), mode, DirectoryKind{}}; }
// A file entry carries only the digest and length of its content, so two files with the same
// content and mode compare the same whatever their paths.
TreeEntry file(std::string path, std::string_view content, uint32_t mode = 0644) {
  return {std::move(path), mode, FileKind{Digest::of_bytes(content), content.size()}};
}
TreeEntry link(std::string path, std::string target, uint32_t mode = 0777) {
  return {std::move(path), mode, SymlinkKind{std::move(target)}};
}
// Entries are stored exactly as given, unsorted, so callers list them in path order; build rejects
// unsorted input, as ValidatesBaselineThenOriginThenSession shows.
TreeSnapshot tree(std::vector<TreeEntry> entries, std::vector<std::string> excluded = {}) {
  TreeSnapshot t;
  t.entries = std::move(entries);
  t.excluded_paths = std::move(excluded);
  return t;
}

// ---------------------------------------------------------------------------
// Entry comparison and the automatic choice.

TEST(SameEntry, ComparesModeKindAndContent) {
  // Each case below differs from `f` in one respect only: mode, content, length, kind or path.
  const TreeEntry f = file("p", "one");
  struct Case {
    const char* name;
    TreeEntry other;
    bool same;
  } cases[] = {
      {"identical file", file("p", "one"), true},
      {"other mode", file("p", "one", 0600), false},
      {"other content, same length", file("p", "two"), false},
      {"same digest, other length", {"p", 0644, FileKind{Digest::of_bytes("one"), 4}}, false},
      {"directory", dir("p", 0644), false},
      {"link", link("p", "one", 0644), false},
      {"path is not compared", file("q", "one"), true},
  };
  // Every case is checked in both argument orders, so same_entry must give the same answer either
  // way round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_entry(&f, &c.other), c.same);
    EXPECT_EQ(same_entry(&c.other, &f), c.same);
  }
  // Two links differ by their target alone, while two directories with the same mode count as the
  // same.
  const TreeEntry l1 = link("l", "a"), l2 = link("l", "b"), d1 = dir("d"), d2 = dir("d");
  EXPECT_FALSE(same_entry(&l1, &l2));
  EXPECT_TRUE(same_entry(&d1, &d2));
  // A null pointer stands for an absent entry: two absences are the same, but an absence and a
  // present entry are not.
  EXPECT_TRUE(same_entry(nullptr, nullptr));
  EXPECT_FALSE(same_entry(&d1, nullptr));
  EXPECT_FALSE(same_entry(nullptr, &d1));
}

// Every file has the same path; o2 is a separate object that is equal to o.
TEST(AutomaticEntry, FollowsTheOneSideThatChanged) {
  const TreeEntry b = file("p", "b"), o = file("p", "o"), s = file("p", "s"), o2 = file("p", "o");
  using Choice = std::optional<const TreeEntry*>;
  // `expected` has three meanings: a pointer to the side that wins, Choice(nullptr) for an
  // automatic deletion, and std::nullopt for a path the user must decide.
  struct Case {
    const char* name;
    const TreeEntry *b, *o, *s;
    Choice expected;
  } cases[] = {
      {"both sides the same", &b, &o, &o2, &o},
      {"both deleted", &b, nullptr, nullptr, Choice(nullptr)},
      {"only session changed", &b, &b, &s, &s},
      {"only session deleted", &b, &b, nullptr, Choice(nullptr)},
      {"only session added", nullptr, nullptr, &s, &s},
      {"only origin changed", &b, &o, &b, &o},
      {"only origin deleted", &b, nullptr, &b, Choice(nullptr)},
      {"both changed differently", &b, &o, &s, std::nullopt},
      {"changed against deleted", &b, &o, nullptr, std::nullopt},
      {"added differently", nullptr, &o, &s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pointers are compared, not entries. In "both sides the same" the result must be &o even
    // though &o2 is equal, so when both sides agree the origin's entry is returned.
    EXPECT_EQ(automatic_entry(c.b, c.o, c.s), c.expected);
  }
}

// These are the same strings that to_json writes, as WritesCompactJson checks.
TEST(DispositionName, NamesEveryValue) {
  EXPECT_STREQ(disposition_name(Disposition::ApplySession), "apply_session");
  EXPECT_STREQ(disposition_name(Disposition::KeepOrigin), "keep_origin");
  EXPECT_STREQ(disposition_name(Disposition::Converged), "converged");
  EXPECT_STREQ(disposition_name(Disposition::Conflict), "conflict");
  EXPECT_STREQ(disposition_name(Disposition::SubtreeConflict), "subtree_conflict");
}

// ---------------------------------------------------------------------------
// Plans and merges of hand-made trees.

constexpr auto kApply = Disposition::ApplySession;
// Shorthand for the dispositions that the scenario plans expect.
constexpr auto kKeep = Disposition::KeepOrigin;
constexpr auto kConverged = Disposition::Converged;
constexpr auto kConflict = Disposition::Conflict;
constexpr auto kSubtree = Disposition::SubtreeConflict;

// One set of user choices, together with the exact tree that merge must return for it.
struct MergeCase {
  Resolutions resolutions;
  TreeSnapshot expected;
};

// A named case: the three input trees, the expected plan, and any number of merges to try against
// it.
struct Scenario {
  const char* name;
  TreeSnapshot baseline, origin, session;
  std::vector<PlannedPath> plan;
  std::vector<MergeCase> merges;
};

// `d` is a plain 0755 directory entry shared by many scenarios. A plan lists only paths where some
// side differs from the baseline, which is why "identical trees" has an empty plan. A subtree
// conflict is listed once, at its root, with no entries below it. A mode conflict on a directory
// alone stays a plain Conflict, and its children are still planned one by one.
std::vector<Scenario> scenarios() {
  const auto d = dir("d");
  // In "sibling a-b", the path "a-b" sorts after "a" but before "a/f". It must be planned on its
  // own (kKeep) rather than swallowed by the subtree root "a".
  return {
      {"identical trees",
       tree({d, file("d/f", "1"), link("l", "d/f")}),
       tree({d, file("d/f", "1"), link("l", "d/f")}),
       tree({d, file("d/f", "1"), link("l", "d/f")}),
       {},
       {{{}, tree({d, file("d/f", "1"), link("l", "d/f")})}}},
      {"changed only in the session",
       tree({file("f", "1")}),
       tree({file("f", "1")}),
       tree({file("f", "2")}),
       {{"f", kApply}},
       {{{}, tree({file("f", "2")})}}},
      {"changed only in the origin",
       tree({file("f", "1")}),
       tree({file("f", "2")}),
       tree({file("f", "1")}),
       {{"f", kKeep}},
       {{{}, tree({file("f", "2")})}}},
      {"mode changed only in the session",
       tree({file("f", "1")}),
       tree({file("f", "1")}),
       tree({file("f", "1", 0755)}),
       {{"f", kApply}},
       {{{}, tree({file("f", "1", 0755)})}}},
      {"changed identically",
       tree({file("f", "1")}),
       tree({file("f", "2")}),
       tree({file("f", "2")}),
       {{"f", kConverged}},
       {{{}, tree({file("f", "2")})}}},
      {"added identically",
       tree({}),
       tree({link("l", "t")}),
       tree({link("l", "t")}),
       {{"l", kConverged}},
       {{{}, tree({link("l", "t")})}}},
      {"deleted on both sides",
       tree({file("f", "1"), file("g", "1")}),
       tree({file("g", "1")}),
       tree({file("g", "1")}),
       {{"f", kConverged}},
       {{{}, tree({file("g", "1")})}}},
      {"changed differently",
       tree({file("f", "1")}),
       tree({file("f", "2")}),
       tree({file("f", "3")}),
       {{"f", kConflict}},
       {{{{"f", kOrigin}}, tree({file("f", "2")})}, {{{"f", kSession}}, tree({file("f", "3")})}}},
      {"changed against deleted",
       tree({file("f", "1")}),
       tree({}),
       tree({file("f", "3")}),
       {{"f", kConflict}},
       {{{{"f", kOrigin}}, tree({})}, {{{"f", kSession}}, tree({file("f", "3")})}}},
      {"directory deleted whole in the session",
       tree({d, file("d/f", "1")}),
       tree({d, file("d/f", "1")}),
       tree({}),
       {{"d", kApply}, {"d/f", kApply}},
       {{{}, tree({})}}},
      {"session deletes a directory the origin added to",
       tree({d, file("d/f", "1")}),
       tree({d, file("d/f", "1"), file("d/new", "n")}),
       tree({}),
       {{"d", kSubtree}},
       {{{{"d", kSession}}, tree({})},
        {{{"d", kOrigin}}, tree({d, file("d/f", "1"), file("d/new", "n")})},
        // A choice below a root is no choice for it.
        {{{"d", kOrigin}, {"d/new", kSession}}, tree({d, file("d/f", "1"), file("d/new", "n")})}}},
      {"file in the origin against a directory with children in the session",
       tree({}),
       tree({file("p", "o")}),
       tree({dir("p"), file("p/c", "c")}),
       {{"p", kSubtree}},
       {{{{"p", kOrigin}}, tree({file("p", "o")})}, {{{"p", kSession}}, tree({dir("p"), file("p/c", "c")})}}},
      {"file replaced by a directory in the session",
       tree({file("x", "1")}),
       tree({file("x", "1")}),
       tree({dir("x"), file("x/y", "y")}),
       {{"x", kApply}, {"x/y", kApply}},
       {{{}, tree({dir("x"), file("x/y", "y")})}}},
      {"origin changes d/f while the session replaces d by a file",
       tree({d, file("d/f", "1")}),
       tree({d, file("d/f", "2")}),
       tree({file("d", "s")}),
       {{"d", kSubtree}},
       {{{{"d", kOrigin}}, tree({d, file("d/f", "2")})}, {{{"d", kSession}}, tree({file("d", "s")})}}},
      {"directory mode conflict merges path by path",
       tree({d, file("d/f", "1")}),
       tree({dir("d", 0700), file("d/f", "1"), file("d/o", "o")}),
       tree({dir("d", 0750), file("d/f", "2")}),
       {{"d", kConflict}, {"d/f", kApply}, {"d/o", kKeep}},
       {{{{"d", kOrigin}}, tree({dir("d", 0700), file("d/f", "2"), file("d/o", "o")})},
        {{{"d", kSession}}, tree({dir("d", 0750), file("d/f", "2"), file("d/o", "o")})}}},
      // "a-b" sorts between "a" and "a/...": it is beside the root, not in it,
      // and the paths after it are still below the root.
      {"sibling a-b between a root and its children",
       tree({dir("a"), file("a/f", "1")}),
       tree({dir("a"), file("a-b", "o"), file("a/f", "1"), file("a/g", "g")}),
       tree({}),
       {{"a", kSubtree}, {"a-b", kKeep}},
       {{{{"a", kSession}}, tree({file("a-b", "o")})},
        {{{"a", kOrigin}}, tree({dir("a"), file("a-b", "o"), file("a/f", "1"), file("a/g", "g")})}}},
      {"a-b surviving beside a deleted directory a",
       tree({dir("a"), file("a-b", "1"), file("a/f", "1")}),
       tree({file("a-b", "1")}),
       tree({file("a-b", "1")}),
       {{"a", kConverged}, {"a/f", kConverged}},
       {{{}, tree({file("a-b", "1")})}}},
      {"conflicting files a with a-b beside them",
       tree({file("a", "1")}),
       tree({file("a", "2"), file("a-b", "x")}),
       tree({file("a", "3"), file("a-b", "x")}),
       {{"a", kConflict}, {"a-b", kConverged}},
       {{{{"a", kSession}}, tree({file("a", "3"), file("a-b", "x")})}}},
      {"roots in two sibling subtrees",
       tree({dir("a"), file("a/f", "1"), dir("b"), file("b/f", "1")}),
       tree({dir("a"), file("a/f", "2"), file("b", "o")}),
       tree({file("a", "s"), dir("b"), file("b/f", "1"), file("b/g", "g")}),
       {{"a", kSubtree}, {"b", kSubtree}},
       {{{{"a", kOrigin}, {"b", kSession}},
         tree({dir("a"), file("a/f", "2"), dir("b"), file("b/f", "1"), file("b/g", "g")})},
        {{{"a", kSession}, {"b", kOrigin}}, tree({file("a", "s"), file("b", "o")})}}},
      {"nested change under a conflicting directory kept whole",
       tree({}),
       tree({dir("p"), dir("p/q"), file("p/q/r", "o")}),
       tree({link("p", "t")}),
       {{"p", kSubtree}},
       {{{{"p", kOrigin}}, tree({dir("p"), dir("p/q"), file("p/q/r", "o")})},
        {{{"p", kSession}}, tree({link("p", "t")})}}},
  };
}

TEST(HandoffPlan, Scenarios) {
  // SCOPED_TRACE tags any failure with the scenario name.
  for (const auto& c : scenarios()) {
    SCOPED_TRACE(c.name);
    // The plan must record the digest of each input exactly as the snapshot computes it for
    // itself.
    auto plan = HandoffPlan::build(c.baseline, c.origin, c.session);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->paths, c.plan);
    EXPECT_EQ(plan->baseline_digest, *c.baseline.digest());
    EXPECT_EQ(plan->origin_digest, *c.origin.digest());
    EXPECT_EQ(plan->session_digest, *c.session.digest());
    // Known digests give the same plan and merges.
    auto digests = TreeDigests::of(c.baseline, c.origin, c.session);
    // Computing the digests up front must not change anything: the build overload given them must
    // return an equal plan.
    ASSERT_TRUE(digests);
    auto known = HandoffPlan::build(c.baseline, c.origin, c.session, *digests);
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, *plan);
    for (const auto& m : c.merges) {
      // Each merge is run with and without precomputed digests, and both must give the expected
      // tree.
      auto merged = plan->merge(c.baseline, c.origin, c.session, m.resolutions);
      ASSERT_TRUE(merged) << merged.error().message();
      EXPECT_EQ(*merged, m.expected);
      auto merged_known = plan->merge(c.baseline, c.origin, c.session, *digests, m.resolutions);
      ASSERT_TRUE(merged_known);
      EXPECT_EQ(*merged_known, m.expected);
    }
  }
}

// Excluded paths are merged from origin and session only, then sorted and deduplicated. The origin
// {"q","b","node_modules"} and the session {"node_modules","a","b"} give
// {"a","b","node_modules","q"}. "zz", listed only in the baseline, is dropped.
TEST(HandoffPlan, MergeUnionsExcludedPathsOnce) {
  const auto base = tree({file("f", "1")}, {"zz", "q"});
  const auto origin = tree({file("f", "1")}, {"q", "b", "node_modules"});
  const auto session = tree({file("f", "2")}, {"node_modules", "a", "b"});
  auto plan = HandoffPlan::build(base, origin, session);
  ASSERT_TRUE(plan);
  auto merged = plan->merge(base, origin, session, {});
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->excluded_paths, (std::vector<std::string>{"a", "b", "node_modules", "q"}));
  // f changed only in the session, so the merged entries are the session's.
  EXPECT_EQ(merged->entries, session.entries);
}

// Validation stops at the first invalid input, checked in the order baseline, origin, session. A
// later invalid input therefore never hides an earlier one.
TEST(HandoffPlan, ValidatesBaselineThenOriginThenSession) {
  const auto good = tree({dir("d")});
  // Out of order: "b" comes before "a".
  const auto unsorted = tree({file("b", "1"), file("a", "1")});
  auto wrong_schema = good;
  wrong_schema.schema_version = 2;
  // Holds "d/f" with no "d" directory entry above it.
  const auto orphan = tree({file("d/f", "1")});

  struct Case {
    const char* name;
    TreeSnapshot b, o, s;
    std::string text;
  } cases[] = {
      {"baseline first", unsorted, wrong_schema, orphan, "entries must be unique and sorted by path"},
      {"then origin", good, wrong_schema, unsorted, "unsupported tree schema 2"},
      {"then session", good, good, orphan, "`d/f` has a missing directory ancestor `d`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = HandoffPlan::build(c.b, c.o, c.s);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), Error::Kind::InvalidSnapshot);
    EXPECT_EQ(plan.error().text(), c.text);
  }

  // A path that climbs out of the tree is reported as UnsafePath rather than InvalidSnapshot.
  auto unsafe = HandoffPlan::build(good, good, tree({file("../x", "1")}));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind(), Error::Kind::UnsafePath);
}

TEST(HandoffPlan, DigestFailureIsJsonError) {
  // Validation does not look at UTF-8; the identity (JSON text) does.
  const auto bad = tree({file("\xff", "1")});
  auto plan = HandoffPlan::build(tree({}), bad, tree({}));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), Error::Kind::Json);
}

// The plan is f → KeepOrigin (changed only in the origin) and g → ApplySession (added only in the
// session). Each case below alters exactly one input to merge.
TEST(HandoffPlan, MergeRefusesInputsThatNoLongerMatch) {
  const auto base = tree({file("f", "1")});
  const auto origin = tree({file("f", "2")});
  const auto session = tree({file("f", "1"), file("g", "1")});
  auto plan = HandoffPlan::build(base, origin, session);
  ASSERT_TRUE(plan);

  auto wrong_digest = *plan;
  wrong_digest.origin_digest = Digest::of_bytes("something else");
  auto wrong_disposition = *plan;
  // paths[0] is "f", because the plan is sorted by path.
  wrong_disposition.paths[0].disposition = kConflict;
  auto extra_path = *plan;
  extra_path.paths.push_back({"h", kApply});
  // Passing a different origin to merge changes its recomputed digest, so it no longer matches
  // origin_digest.
  const auto changed_origin = tree({file("f", "3")});

  struct Case {
    const char* name;
    HandoffPlan plan;
    const TreeSnapshot& origin;
  } cases[] = {
      {"origin digest", wrong_digest, origin},
      {"disposition", wrong_disposition, origin},
      {"extra path", extra_path, origin},
      {"origin changed since planning", *plan, changed_origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The choice for "f" is only an extra, ignored answer, so any failure comes from the mismatch
    // check.
    auto merged = c.plan.merge(base, c.origin, session, {{"f", kOrigin}});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), Error::Kind::InvalidSnapshot);
    EXPECT_EQ(merged.error().message(), "invalid tree snapshot: \"handoff inputs no longer match the plan\"");
  }

  // Validation of the inputs comes before the comparison.
  auto invalid = plan->merge(base, tree({file("x/y", "1")}), session, {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "`x/y` has a missing directory ancestor `x`");
}

// Choices are checked in plan order, and the first Conflict or SubtreeConflict path without one is
// named. A choice for a path below a root, or for a path not in the plan, never satisfies a root.
TEST(HandoffPlan, MergeNamesTheFirstPathWithoutAChoice) {
  // "d" is a root, "e" and "p" plain conflicts.
  const auto base = tree({dir("d"), file("d/f", "1"), file("e", "1"), file("p", "1")});
  const auto origin = tree({dir("d"), file("d/f", "2"), file("e", "2"), file("p", "2")});
  const auto session = tree({file("d", "s"), file("e", "3"), file("p", "3")});
  auto plan = HandoffPlan::build(base, origin, session);
  ASSERT_TRUE(plan);
  // "d" becomes a subtree root because the session replaced the directory with a file while the
  // origin changed d/f.
  ASSERT_EQ(plan->paths, (std::vector<PlannedPath>{{"d", kSubtree}, {"e", kConflict}, {"p", kConflict}}));

  struct Case {
    const char* name;
    Resolutions resolutions;
    std::string missing;
  } cases[] = {
      {"none", {}, "d"},
      {"only a path below the root", {{"d/f", kOrigin}, {"e", kOrigin}, {"p", kOrigin}}, "d"},
      {"root chosen", {{"d", kOrigin}, {"p", kOrigin}}, "e"},
      {"last one missing", {{"d", kSession}, {"e", kSession}, {"unrelated", kSession}}, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = plan->merge(base, origin, session, c.resolutions);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), Error::Kind::MissingResolution);
    EXPECT_EQ(merged.error().text(), c.missing);
  }
  // Every planned path has a choice: "d" comes from the session as file "s", "e" from the origin
  // as "2", and "p" from the session as "3".
  auto merged = plan->merge(base, origin, session, {{"d", kSession}, {"e", kOrigin}, {"p", kSession}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, tree({file("d", "s"), file("e", "2"), file("p", "3")}));

  auto missing = plan->merge(base, origin, session, {});
  // The full message wraps the path in quotes after a fixed prefix.
  EXPECT_EQ(missing.error().message(), "missing conflict resolution for \"d\"");
}

// The plan here is d/f → KeepOrigin and g → ApplySession, since the session deleted g. Choices
// given for those paths, or for the unplanned "d", have no effect: d/f keeps the origin's "2" and
// g stays deleted.
TEST(HandoffPlan, MergeIgnoresChoicesForPathsThatNeedNone) {
  const auto base = tree({dir("d"), file("d/f", "1"), file("g", "1")});
  const auto origin = tree({dir("d"), file("d/f", "2"), file("g", "1")});
  const auto session = tree({dir("d"), file("d/f", "1")});
  auto plan = HandoffPlan::build(base, origin, session);
  ASSERT_TRUE(plan);
  auto merged = plan->merge(base, origin, session, {{"d", kSession}, {"d/f", kSession}, {"g", kOrigin}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, tree({dir("d"), file("d/f", "2")}));
}

TEST(HandoffPlan, WritesCompactJson) {
  // A plan built by hand is serialized in its stored order. Tab, quote and control bytes are
  // escaped, and the multi-byte path is copied through unescaped. The keys come out as baseline,
  // origin and session digest, then paths.
  HandoffPlan plan{Digest::of_bytes("b"),
                   Digest::of_bytes("o"),
                   Digest::of_bytes("s"),
                   {{"a\tb", kKeep}, {"q\"x", kApply}, {"\xc3\xa9", kSubtree}, {"z\x01", kConverged}}};
  auto json = plan.to_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"baseline_digest\":\"" + Digest::of_bytes("b").to_hex() + "\",\"origin_digest\":\"" +
                       Digest::of_bytes("o").to_hex() + "\",\"session_digest\":\"" + Digest::of_bytes("s").to_hex() +
                       "\",\"paths\":[{\"path\":\"a\\tb\",\"disposition\":\"keep_origin\"},"
                       "{\"path\":\"q\\\"x\",\"disposition\":\"apply_session\"},"
                       "{\"path\":\"\xc3\xa9\",\"disposition\":\"subtree_conflict\"},"
                       "{\"path\":\"z\\u0001\",\"disposition\":\"converged\"}]}");

  // A default-constructed plan still serializes, with an empty paths array.
  HandoffPlan empty;
  auto empty_json = empty.to_json();
  ASSERT_TRUE(empty_json);
  EXPECT_EQ(*empty_json, "{\"baseline_digest\":\"" + std::string(64, '0') + "\",\"origin_digest\":\"" +
                             std::string(64, '0') + "\",\"session_digest\":\"" + std::string(64, '0') +
                             "\",\"paths\":[]}");

  // A path the JSON writer refuses makes to_json fail with a Json error rather than write partial
  // text.
  HandoffPlan bad{{}, {}, {}, {{"\xff", kConflict}}};
  auto bad_json = bad.to_json();
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind(), Error::Kind::Json);
}

// Equality covers all three digests and the path list, including its order and its length.
TEST(HandoffPlan, EqualityComparesDigestsAndPathsInOrder) {
  HandoffPlan a{Digest::of_bytes("b"), Digest::of_bytes("o"), Digest::of_bytes("s"), {{"x", kApply}, {"y", kKeep}}};
  HandoffPlan b = a;
  EXPECT_EQ(a, b);
  b.session_digest = Digest::of_bytes("t");
  EXPECT_NE(a, b);
  b = a;
  std::swap(b.paths[0], b.paths[1]);
  EXPECT_NE(a, b);
  b = a;
  b.paths.pop_back();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace verdanook::core
