/*
 * Checks unpack_entry and make_dirs_beneath against a temporary root with host files beside it.
 * The fixture clears the umask, opens the root as an O_PATH directory descriptor, and plants a
 * private file and an empty folder outside it. Each test unpacks crafted entries in order. It then
 * checks what landed under the root and, where a link could lead out, that the host files are as
 * they were.
 */
#include "vm-host/vzl/process/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/testing.h"

namespace verdanook::vzl::process {
namespace {

namespace t = verdanook::testing;

// Splits `path` at its last slash into parent and name: "run/planted" gives parent "run" and name
// "planted", while "chm" gives an empty parent. The owner is the test's own effective ids, so
// setting them needs no privilege.
InitramfsEntry entry(std::string path, mode_t mode, std::string data = {}) {
  InitramfsEntry e;
  const size_t slash = path.rfind('/');
  e.parent = slash == std::string::npos ? "" : path.substr(0, slash);
  e.name = slash == std::string::npos ? path : path.substr(slash + 1);
  e.mode = mode;
  e.uid = ::geteuid();
  e.gid = ::getegid();
  e.data = std::move(data);
  return e;
}

// A root to unpack into and, beside it, host files an archive must never
// reach: a private file and an empty directory.
class UnpackTest : public ::testing::Test {
 protected:
  // As in the moon's first process, so that FIFOs get their mode exactly.
  void SetUp() override {
    // The old mask is kept for TearDown to restore; with 0, a FIFO entry's mode comes out exactly
    // as the entry asks.
    mask_ = ::umask(0);
    t::make_dirs(dir_ / "root");
    t::make_dirs(dir_ / "host");
    t::write_file(target(), "secret", 0600);
    ::chmod(target().c_str(), 0600);
    root_.reset(::open((dir_ / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_);
  }
  void TearDown() override { ::umask(mask_); }

  std::string target() { return dir_ / "target"; }
  std::string root(std::string_view path) { return dir_ / "root/" + std::string(path); }

  // Unpacks `entries` in order; false at the first that fails.
  bool unpack(const std::vector<InitramfsEntry>& entries) {
    for (const auto& e : entries)
      if (!unpack_entry(root_.get(), e)) return false;
    return true;
  }

  // A followed link would have changed the target's mode or content, or left something in the host
  // folder.
  void expect_host_untouched() {
    EXPECT_EQ(t::mode_of(target()), 0600u);
    EXPECT_EQ(t::read_file(target()), "secret");
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "host"));
  }

  mode_t mask_ = 022;
  t::TempDir dir_;
  common::UniqueFd root_;
};

// A link first, then an entry of another kind by its name: the entry takes
// the link's place, and what the link named stays as it was.
TEST_F(UnpackTest, AnEntryReplacesALinkOfItsNameAndNeverFollowsIt) {
  struct Case {
    const char* what;
    InitramfsEntry later;
    mode_t type;
  } cases[] = {
      {"directory with set-uid mode", entry("chm", S_IFDIR | 04777), S_IFDIR},
      {"regular file", entry("chm", S_IFREG | 04755, "planted"), S_IFREG},
      {"fifo", entry("chm", S_IFIFO | 0666), S_IFIFO},
      {"link again", entry("chm", S_IFLNK | 0777, "elsewhere"), S_IFLNK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link names the host file by its absolute path, and the later entry takes the same name.
    ASSERT_TRUE(unpack({entry("chm", S_IFLNK | 0777, target()), c.later})) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(::lstat(root("chm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    // A link's own mode bits are not compared.
    if (c.type != S_IFLNK) {
      EXPECT_EQ(st.st_mode & 07777, c.later.mode & 07777);
    }
    expect_host_untouched();
    // Each case starts from a root without the name.
    std::filesystem::remove_all(root("chm"));
  }
}

TEST_F(UnpackTest, ALinkOnTheWayStopsTheEntryBeneathIt) {
  // Every entry beneath this link must fail with ELOOP rather than land in the host folder.
  ASSERT_TRUE(unpack({entry("run", S_IFLNK | 0777, dir_ / "host")}));
  for (const InitramfsEntry& beneath : {entry("run/planted", S_IFREG | 0644, "x"), entry("run/dir", S_IFDIR | 0755),
                                        entry("run/link", S_IFLNK | 0777, "/")}) {
    errno = 0;
    EXPECT_FALSE(unpack_entry(root_.get(), beneath)) << beneath.name;
    EXPECT_EQ(errno, ELOOP) << beneath.name;
  }
  EXPECT_FALSE(make_dirs_beneath(root_.get(), "run/vzl/vsock"));
  EXPECT_EQ(errno, ELOOP);
  expect_host_untouched();
}

TEST_F(UnpackTest, KeepsARealDirectoryAndItsContentAndLeavesDevicesOut) {
  // "bin" comes twice as a directory: the second keeps sh and only changes the mode from 0700 to
  // 0751. The regular "file" is replaced by a directory. The character and block devices are
  // skipped without failing. The entry with empty parent and name is the root itself, which takes
  // mode 0705.
  ASSERT_TRUE(unpack({entry("bin", S_IFDIR | 0700), entry("bin/sh", S_IFREG | 0755, "#!"), entry("bin", S_IFDIR | 0751),
                      entry("file", S_IFREG | 0644, "first"), entry("file", S_IFDIR | 0755),
                      entry("null", S_IFCHR | 0666), entry("disk", S_IFBLK | 0600), entry("", S_IFDIR | 0705)}))
      << std::strerror(errno);
  EXPECT_EQ(t::read_file(root("bin/sh")), "#!");
  EXPECT_EQ(t::mode_of(root("bin")), 0751u);
  EXPECT_TRUE(std::filesystem::is_directory(root("file")));
  EXPECT_FALSE(t::exists(root("null")));
  EXPECT_FALSE(t::exists(root("disk")));
  EXPECT_EQ(t::mode_of(dir_ / "root"), 0705u);
  EXPECT_TRUE(make_dirs_beneath(root_.get(), "run/vzl/vsock"));
  EXPECT_TRUE(std::filesystem::is_directory(root("run/vzl/vsock")));
}

}  // namespace
}  // namespace verdanook::vzl::process
