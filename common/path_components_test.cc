/*
 * Table-driven gtest checks of the path splitter. For each path, one parameterised test checks the
 * component list, the parent and the file name together. Separate tests check that components are
 * views into the input, and check the normal-only and safe-relative predicates, join_path, and the
 * round trip of split then join. The PrintTo overloads make failures show kinds and paths in
 * readable form.
 */
#include "common/path_components.h"

#include <gtest/gtest.h>

namespace verdanook::common {

// Found by argument-dependent lookup, so it sits beside Component.
static void PrintTo(const Component& c, std::ostream* os) {
  *os << static_cast<int>(c.kind) << ':' << ::testing::PrintToString(c.text);
}

namespace {

using K = ComponentKind;

// One row per path, giving the expected components, parent_path and file_name. nullopt means the
// function must return none.
struct SplitCase {
  std::string path;
  std::vector<Component> components;
  std::optional<std::string> parent;
  std::optional<std::string> name;
};

// A failing row is reported by its path alone.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.path); }

class PathComponentsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PathComponentsTest, SplitParentAndName) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(path_components(c.path), c.components);
  EXPECT_EQ(parent_path(c.path), c.parent);
  const std::optional<std::string_view> name = file_name(c.path);
  // file_name returns a view; it is copied into a string optional so that it compares with the
  // row's expected name.
  EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name);
}

const Component kRoot{K::Root, "/"};
const Component kCur{K::CurDir, "."};
const Component kUp{K::ParentDir, ".."};
// The view refers to the literal passed in. The defaulted operator== compares string_view
// contents, so equality does not depend on storage.
Component n(std::string_view s) { return {K::Normal, s}; }

// The rows cover doubled, trailing and inner "/" and "."; a leading "." and root; ".." placement;
// and empty input. They also cover "..." and ".a", names that only look special.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathComponentsTest,
    ::testing::Values(SplitCase{"a", {n("a")}, "", "a"}, SplitCase{"a//b", {n("a"), n("b")}, "a", "b"},
                      SplitCase{"a/./b", {n("a"), n("b")}, "a", "b"}, SplitCase{"a/b/", {n("a"), n("b")}, "a", "b"},
                      SplitCase{"x/y/.", {n("x"), n("y")}, "x", "y"},  // where std::filesystem says "."
                      SplitCase{"./a", {kCur, n("a")}, ".", "a"}, SplitCase{"././a", {kCur, n("a")}, ".", "a"},
                      SplitCase{".//a/", {kCur, n("a")}, ".", "a"}, SplitCase{"/x", {kRoot, n("x")}, "/", "x"},
                      SplitCase{"//x//", {kRoot, n("x")}, "/", "x"}, SplitCase{"/./x", {kRoot, n("x")}, "/", "x"},
                      SplitCase{"/a/b", {kRoot, n("a"), n("b")}, "/a", "b"},
                      SplitCase{"../x", {kUp, n("x")}, "..", "x"},
                      SplitCase{"x/../y", {n("x"), kUp, n("y")}, "x/..", "y"},
                      SplitCase{"a/..", {n("a"), kUp}, "a", std::nullopt}, SplitCase{"..", {kUp}, "", std::nullopt},
                      SplitCase{"", {}, std::nullopt, std::nullopt}, SplitCase{".", {kCur}, "", std::nullopt},
                      SplitCase{"/", {kRoot}, std::nullopt, std::nullopt}, SplitCase{"...", {n("...")}, "", "..."},
                      SplitCase{".a/b.", {n(".a"), n("b.")}, ".a", "b."}));

TEST(PathComponents, ComponentsViewIntoThePath) {
  const std::string path = "dir//name";
  const std::vector<Component> parts = path_components(path);
  ASSERT_EQ(parts.size(), 2u);
  // "dir" plus "//" is 5 bytes, so "name" must start at offset 5 of the caller's own buffer, not
  // in a copy.
  EXPECT_EQ(parts[1].text.data(), path.data() + 5);
}

TEST(PathComponents, AllNormal) {
  struct Case {
    const char* path;
    bool all_normal;
  };
  for (const Case& c : {Case{"a", true}, Case{"a//b/", true}, Case{"a/./b", true}, Case{"", false}, Case{".", false},
                        Case{"/a", false}, Case{"./a", false}, Case{"a/../b", false}, Case{"..", false}}) {
    EXPECT_EQ(all_normal_components(c.path), c.all_normal) << c.path;
  }
}

TEST(PathComponents, SafeRelativePaths) {
  struct Case {
    std::string_view path;
    bool safe;
  };
  for (const Case& c : {Case{"a/b", true}, Case{"a", true}, Case{"", false}, Case{"/a", false}, Case{"a/../b", false},
                        Case{"./a", false}, Case{std::string_view("a\0b", 3), false}}) {
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << ::testing::PrintToString(std::string(c.path));
  }
}

TEST(PathComponents, JoinPath) {
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  };
  // An empty directory is the current one: the name stays relative.
  for (const Case& c : {Case{"", "x", "x"}, Case{"a", "x", "a/x"}, Case{"a/", "x", "a/x"}, Case{"/", "x", "/x"},
                        Case{"/a/b", ".lock", "/a/b/.lock"}, Case{"a", "", "a/"}}) {
    // Rows include an empty directory, which stays relative, and a trailing "/", which is not
    // doubled.
    EXPECT_EQ(join_path(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
  }
}

TEST(PathComponents, JoinNormalizes) {
  struct Case {
    const char* path;
    const char* joined;
  };
  for (const Case& c : {Case{"/a//b/", "/a/b"}, Case{"./a/./b", "./a/b"}, Case{"../x/", "../x"}, Case{"/", "/"},
                        Case{"", ""}, Case{"a", "a"}}) {
    // Splitting and joining drops empty components and inner ".", but keeps a leading "." and
    // "..". For "/a//b/" the result is "/a/b".
    EXPECT_EQ(join_components(path_components(c.path)), c.joined) << c.path;
  }
}

}  // namespace
}  // namespace verdanook::common
