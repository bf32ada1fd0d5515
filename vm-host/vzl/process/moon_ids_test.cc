#include "vm-host/vzl/process/moon_ids.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "tests/support/testing.h"

namespace verdanook::vzl::process {
namespace {

namespace t = verdanook::testing;

TEST(MoonIds, RangesAreRootsSubordinateBlocksElseOurOwn) {
  const MoonIds fallback{kDefaultMoonIdBase, kDefaultMoonIdBase};
  struct Case {
    const char* subuid;
    const char* subgid;
    std::vector<MoonIds> first;  // the ranges, or their first ones for the fallback
    size_t count;
  } cases[] = {
      {"",
       "",
       {fallback, {kDefaultMoonIdBase + kMoonIdCount, kDefaultMoonIdBase + kMoonIdCount}},
       kDefaultMoonIdRanges},
      {"alice:100000:65536\n", "alice:100000:65536\n", {fallback}, kDefaultMoonIdRanges},
      // Root's own: both files, every whole block, paired in order.
      {"root:200000:131072\n", "0:300000:65536\nroot:500000:65536\n", {{200000, 300000}, {265536, 500000}}, 2},
      {"root:200000:1000\nroot:500000:70000\n", "root:600000:65536", {{500000, 600000}}, 1},
      // Half a range from the files and half the default could be another's.
      {"root:200000:65536\n", "", {fallback}, kDefaultMoonIdRanges},
      {"root:0:131072\n", "root:0:131072\n", {{65536, 65536}}, 1},  // never id 0
      {"root:4294901760:65536\n", "root:4294901760:65536\n", {fallback}, kDefaultMoonIdRanges},
      {"root:x:65536\nroot:200000\nrooted:200000:65536\n", "root:200000:65536\n", {fallback}, kDefaultMoonIdRanges},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subuid) + " | " + c.subgid);
    const std::vector<MoonIds> ranges = moon_id_ranges(c.subuid, c.subgid);
    EXPECT_EQ(ranges.size(), c.count);
    for (size_t i = 0; i < c.first.size() && i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].uid, c.first[i].uid) << i;
      EXPECT_EQ(ranges[i].gid, c.first[i].gid) << i;
    }
  }
  // As many as root's ids give, but no more than the search takes.
  EXPECT_EQ(moon_id_ranges("root:65536:4294836224\n", "root:65536:4294836224\n").size(), kMaxMoonIdRanges);
}

// A range is never a user's, a group's, another user's subordinate ids or
// a running process's.
TEST(MoonIds, ARangeAnythingElseHoldsIsInUse) {
  IdsInUse in_use;
  in_use.add_files("root:x:0:0:root:/root:/bin/sh\nold:x:170000:1:x:/:/bin/sh\nbad:x:y:1\n",
                   "root:x:0:\nwheel:x:300000:root\n", "alice:400000:65536\nroot:100000:65536\n", "bob:500000:10\n");
  in_use.add_process("Name:\tqemu\nUid:\t600000\t600000\t600000\t600001\nGid:\t700000\t700000\t700000\t700000\n");
  struct Case {
    MoonIds ids;
    bool taken;
  } cases[] = {
      {{100000, 100000}, false},  // root's subordinate ids are the moons'
      {{165536, 165536}, true},   // holds a user's uid
      {{230000, 300000}, true},   // holds a group
      {{400000, 900000}, true},   // another user's subordinate uids
      {{900000, 460000}, true},   // and gids
      {{600001 - 65535, 800000}, true},  // a process's saved or file uid
      {{800000, 700000}, true},         {{800000, 800000}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_use.overlaps(c.ids), c.taken) << c.ids.uid << ":" << c.ids.gid;
  }
}

class MoonIdLeaseTest : public ::testing::Test {
 protected:
  std::string locks() { return dir_ / "locks"; }
  t::TempDir dir_;
  std::vector<MoonIds> candidates_{{200000, 200000}, {300000, 300000}, {400000, 400000}};
};

// Live moons never share ids: a range is held until its lease ends, and
// the next moon takes the next free one.
TEST_F(MoonIdLeaseTest, NoTwoLeasesHoldTheSameRange) {
  IdsInUse none;
  auto first = lease_moon_ids(locks(), candidates_, none);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->ids(), candidates_[0]);
  EXPECT_EQ(t::mode_of(locks()), 0700u);
  auto second = lease_moon_ids(locks(), candidates_, none);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ids(), candidates_[1]);
  // Another VM host's lock is one on the same file.
  EXPECT_NE(t::run_command({"flock", "-n", locks() + "/300000", "true"}).status, 0);

  IdsInUse third_taken;
  third_taken.add_process("Uid:\t400000\t400000\t400000\t400000\n");
  auto none_left = lease_moon_ids(locks(), candidates_, third_taken);
  ASSERT_FALSE(none_left);
  EXPECT_EQ(none_left.error().text, "every range of moon ids is in use");

  first = std::unexpected(common::IoError::own("released"));
  auto again = lease_moon_ids(locks(), candidates_, third_taken);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ids(), candidates_[0]);
}

// Whoever else may write the lock directory could hold every range or
// swap a lock.
TEST_F(MoonIdLeaseTest, ALockDirectoryOthersMayWriteIsRefused) {
  t::make_dirs(locks(), 0700);
  ASSERT_EQ(::chmod(locks().c_str(), 0777), 0);
  auto lease = lease_moon_ids(locks(), candidates_, IdsInUse{});
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().code, EPERM);
}

}  // namespace
}  // namespace verdanook::vzl::process
