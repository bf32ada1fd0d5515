// Trees far deeper than usual: no walk may recurse on the depth (a thread's
// small stack would overflow), and past the open-file limit every walk fails
// with a plain EMFILE error.
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

#include "common/remove_tree.h"
#include "core/capture.h"
#include "core/capture_test_support.h"

namespace verdanook::core {
namespace {

using namespace capture_testing;

// Recursion once per level overflowed a 512 KiB stack at about 300 levels.
constexpr int kDeepChain = 3000;

// A chain of `levels` directories named "d" (short: the snapshot holds every
// level's full path) with a file and a link at the bottom.
void build_chain(int dir, int levels) {
  UniqueFd level = make_dir_at(dir, "d");
  for (int i = 1; i < levels; ++i) level = make_dir_at(level.get(), "d");
  write_at(level.get(), "f", "bottom", 0644);
  symlink_at(level.get(), "f", "l");
}

bool is_emfile(const Error& e) { return e.kind() == Error::Kind::Io && e.io_cause() && e.io_cause()->code == EMFILE; }

// Reports in the child running it; returns false on the first mismatch.
bool check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
  return ok;
}

class DepthTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    UniqueFd top(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top);
    build_chain(top.get(), levels());
  }
  virtual int levels() const { return kDeepChain; }
};

TEST_F(DepthTest, CaptureRestoreAndRemoveOnASmallStack) {
  const std::string restored = dir / "restored";
  const int status = testing::run_on_stack(testing::kSmallThreadStack, [&] {
    const Snapshotter snapshotter(*store, CapturePolicy{});
    Result<TreeSnapshot> first = snapshotter.capture(root());
    if (!check(first.has_value(), "capture: " + (first ? "" : first.error().message()))) return false;
    if (!check(first->entries.size() == kDeepChain + 2, "entry count")) return false;
    Result<void> written = snapshotter.restore(*first, restored);
    if (!check(written.has_value(), "restore: " + (written ? "" : written.error().message()))) return false;
    Result<TreeSnapshot> second = snapshotter.capture(restored);
    if (!check(second.has_value(), "second capture: " + (second ? "" : second.error().message()))) return false;
    if (!check(*first->digest() == *second->digest(), "the restored tree differs")) return false;
    return check(common::remove_tree_at(AT_FDCWD, restored) == 0 && !exists(restored), "removal");
  });
  EXPECT_EQ(status, 0);
}

class DescriptorLimitTest : public DepthTest {
 protected:
  int levels() const override { return 200; }
};

TEST_F(DescriptorLimitTest, DeeperThanTheLimitFailsWithEmfile) {
  const Snapshotter snapshotter(*store, CapturePolicy{});
  Result<TreeSnapshot> snapshot = snapshotter.capture(root());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  const std::string restored = dir / "restored";
  const int status = testing::run_on_stack(testing::kSmallThreadStack, [&] {
    // Soft and hard: capture raises the soft limit up to the hard one.
    const rlimit limit{64, 64};
    if (!check(::setrlimit(RLIMIT_NOFILE, &limit) == 0, "setrlimit")) return false;
    Result<TreeSnapshot> captured = snapshotter.capture(root());
    if (!check(!captured && is_emfile(captured.error()), "capture did not fail with EMFILE")) return false;
    Result<void> written = snapshotter.restore(*snapshot, restored);
    if (!check(!written && is_emfile(written.error()), "restore did not fail with EMFILE")) return false;
    if (!check(!exists(restored), "restore left its destination")) return false;
    return check(common::remove_tree_at(AT_FDCWD, root()) == EMFILE, "removal did not fail with EMFILE");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace verdanook::core
