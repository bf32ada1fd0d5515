/*
 * Tests DataDiskLease::take against the files it must refuse and the one it accepts. The tests
 * cover a double lease, a lock seen by another process through flock(1) both before and after a
 * rename, and a real mkfs.btrfs image when the tool exists. Each test builds its files in its own
 * TempDir, so nothing is shared between them.
 */
#include "vm-host/data_disk_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.h"
#include "tests/support/testing.h"

namespace verdanook::vm_host {
namespace {

namespace t = verdanook::testing;

// A sparse file of `size` bytes with `bytes` at the magic's offset.
void disk_file(const std::string& path, off_t size, std::string_view bytes) {
  // Sparse: ftruncate sets the length without writing data, and only the optional magic bytes are
  // stored, at kBtrfsMagicOffset.
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  if (!bytes.empty()) {
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), kBtrfsMagicOffset), static_cast<ssize_t>(bytes.size()));
  }
}

TEST(DataDiskLease, RefusesAllButAnUnleasedRawBtrfsImage) {
  t::TempDir dir;
  // Ends 7 bytes past the magic's offset with nothing written there, so take reads 7 zero bytes
  // and refuses it.
  disk_file(dir / "short.img", kBtrfsMagicOffset + 7, "");
  disk_file(dir / "wrong.img", 1 << 20, "_BHRfS_X");
  // Seven of the eight magic bytes, with the file ending right after them: the short read alone
  // makes take refuse it.
  disk_file(dir / "cut.img", kBtrfsMagicOffset + 7, "_BHRfS_");
  disk_file(dir / "good.img", 1 << 20, kBtrfsMagic);
  ASSERT_EQ(::symlink("good.img", (dir / "link.img").c_str()), 0);
  // O_RDWR opens a FIFO on Linux without waiting for a peer, so this case reaches the regular-file
  // check.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  t::make_dirs(dir / "directory");
  struct Case {
    std::string path;
    std::string error;  // empty: leased
  } cases[] = {
      {dir / "missing.img", "Cannot open the session data disk: " + common::os_error_text(ENOENT)},
      {dir / "link.img", "Cannot open the session data disk: " + common::os_error_text(ELOOP)},
      {dir / "directory", "Cannot open the session data disk: " + common::os_error_text(EISDIR)},
      {dir / "fifo", "Session data disk must be a regular file"},
      {dir / "short.img", "Session data disk is not a raw Btrfs filesystem"},
      {dir / "cut.img", "Session data disk is not a raw Btrfs filesystem"},
      {dir / "wrong.img", "Session data disk is not a raw Btrfs filesystem"},
      {dir / "good.img", ""},
  };
  // Expected failures use ASSERT_FALSE, because calling error() on a successful lease would be
  // invalid.
  for (const Case& c : cases) {
    auto lease = DataDiskLease::take(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(lease) << c.path << ": " << lease.error().message();
    } else {
      ASSERT_FALSE(lease) << c.path;
      EXPECT_EQ(lease.error().message(), c.error) << c.path;
    }
  }
}

TEST(DataDiskLease, ASecondLeaseIsRefusedAndTheFirstKeepsItsLock) {
  t::TempDir dir;
  disk_file(dir / "disk.img", 1 << 20, kBtrfsMagic);
  auto first = DataDiskLease::take(dir / "disk.img");
  ASSERT_TRUE(first);
  // Two opens make two open file descriptions, and their flocks conflict even within one process.
  auto second = DataDiskLease::take(dir / "disk.img");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Session data disk is already attached");
  // Still locked for everyone else (another process's flock(1) included).
  EXPECT_NE(t::run_command({"flock", "-n", dir / "disk.img", "true"}).status, 0);
  // The lock is the lease's own, not a reopen's: renaming changes nothing.
  ASSERT_EQ(::rename((dir / "disk.img").c_str(), (dir / "moved.img").c_str()), 0);
  // flock locks the inode, so the renamed image stays locked through the lease's descriptor:
  // status 1 from flock -n means it was held.
  EXPECT_NE(t::run_command({"flock", "-n", dir / "moved.img", "true"}).status, 0);
}

TEST(DataDiskLease, TakesARealMkfsBtrfsImage) {
  t::TempDir dir;
  auto mkfs = t::run_command(
      {"sh", "-c", "truncate -s 128M '" + (dir / "disk.img") + "' && mkfs.btrfs -q '" + (dir / "disk.img") + "'"});
  // A machine without mkfs.btrfs, or one where truncate or mkfs fails, skips with the tool's
  // output as the logged reason instead of failing.
  if (mkfs.status != 0) GTEST_SKIP() << t::machine_reason("no mkfs.btrfs: " + mkfs.output);
  EXPECT_TRUE(DataDiskLease::take(dir / "disk.img"));
}

}  // namespace
}  // namespace verdanook::vm_host
