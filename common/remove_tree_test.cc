#include "common/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

using testing::TempDir;

using testing::exists;
using testing::mode_of;

// A tree an ordinary user cannot list or empty as it stands, with links that
// lead out of it. Returns false (with a line on stderr) on any mismatch.
bool remove_locked_tree(void* context) {
  const std::string& base = *static_cast<const std::string*>(context);
  const std::string keep = base + "/keep", victim = base + "/victim";
  testing::make_dirs(keep, 0755);
  testing::write_file(keep + "/kept", "k", 0444);
  testing::make_dirs(victim + "/ro/none/deep", 0755);
  testing::make_dirs(victim + "/wx-only", 0755);
  testing::write_file(victim + "/ro/file", "x", 0444);
  testing::write_file(victim + "/ro/none/deep/file", "y", 0000);
  if (::symlink("../../keep", (victim + "/ro/to-keep").c_str()) != 0 ||
      ::symlink("/", (victim + "/root-link").c_str()) != 0) {
    std::perror("symlink");
    return false;
  }
  ::chmod(keep.c_str(), 0555);
  ::chmod((victim + "/ro/none/deep").c_str(), 0500);
  ::chmod((victim + "/ro/none").c_str(), 0000);
  ::chmod((victim + "/ro").c_str(), 0555);
  ::chmod((victim + "/wx-only").c_str(), 0300);

  const int rc = remove_tree_at(AT_FDCWD, victim);
  bool ok = true;
  if (rc != 0) {
    std::fprintf(stderr, "remove_tree_at: %d\n", rc);
    ok = false;
  }
  if (exists(victim)) {
    std::fprintf(stderr, "victim left behind\n");
    ok = false;
  }
  if (mode_of(keep) != 0555 || mode_of(keep + "/kept") != 0444) {
    std::fprintf(stderr, "a link was followed\n");
    ok = false;
  }
  ::chmod(keep.c_str(), 0755);
  return ok;
}

TEST(RemoveTree, RemovesReadOnlyAndUnlistableDirectoriesWithoutFollowingLinks) {
  TempDir dir;
  std::string base = dir.path();
  // As root every directory would be listable anyway; the fault only shows
  // for the owner as an ordinary user.
  const int status =
      testing::is_root() ? testing::run_as_nobody(remove_locked_tree, &base) : (remove_locked_tree(&base) ? 0 : 1);
  EXPECT_EQ(status, 0);
}

TEST(RemoveTree, EdgeCases) {
  TempDir dir;
  EXPECT_EQ(remove_tree_at(AT_FDCWD, dir / "missing"), 0);
  EXPECT_EQ(remove_tree_at(AT_FDCWD, std::string("a\0b", 3)), EINVAL);

  testing::write_file(dir / "file", "f");
  EXPECT_EQ(remove_tree_at(AT_FDCWD, dir / "file"), 0);
  EXPECT_FALSE(exists(dir / "file"));

  // Relative to a descriptor, and a link naming a directory goes as a link.
  testing::make_dirs(dir / "target/inner");
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(remove_tree_at(fd, "link"), 0);
  EXPECT_TRUE(exists(dir / "target/inner"));
  EXPECT_EQ(remove_tree_at(fd, "target"), 0);
  EXPECT_FALSE(exists(dir / "target"));
  ::close(fd);
}

// Deeper than recursion once per level survives on a secondary thread's
// stack, with read-only levels on the way.
TEST(RemoveTree, DeepChainOnASmallStack) {
  TempDir dir;
  {
    int level = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(level, 0);
    for (int i = 0; i < 5000 && level >= 0; ++i) {
      const int next = ::mkdirat(level, "d", 0755) == 0 ? ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      if (i % 1000 == 999) ::fchmod(level, 0555);
      ::close(level);
      level = next;
    }
    ASSERT_GE(level, 0);
    ::close(level);
  }
  const std::string top = dir / "d";
  const int status = testing::run_on_stack(testing::kSmallThreadStack,
                                           [&] { return remove_tree_at(AT_FDCWD, top) == 0 && !exists(top); });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace verdanook::common
