/*
 * Tests the errno-style wrappers of common/fs_sys.h: a rename that refuses to replace its target,
 * a full sync and an exclusive lock, each expected to return 0 on success or an errno value on
 * failure. Before each RenameNoReplace test, the fixture opens the temporary directory as a
 * descriptor and writes "from" with "source" into it. Every rename then names its paths relative
 * to that descriptor, and each failure case checks that the source file is still in place with its
 * contents.
 */
#include "common/fs_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

using namespace std::string_literals;

using testing::exists;

// Any directory lists "." and "..", so exactly two entries means it is empty; a path that cannot
// be opened as a directory, such as a regular file, also gives false.
bool is_empty_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  int entries = 0;
  while (::readdir(d)) ++entries;
  ::closedir(d);
  return entries == 2;  // "." and ".."
}

class RenameNoReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_DIRECTORY makes the open fail unless the path is a directory; the descriptor is the base
    // that the *_at calls resolve names against.
    dir_.reset(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
    testing::write_file(tmp_ / "from", "source");
  }
  testing::TempDir tmp_;
  UniqueFd dir_;
};

TEST_F(RenameNoReplace, MovesWhenTargetIsFree) {
  testing::make_dirs(tmp_ / "sub");
  UniqueFd sub(::open((tmp_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sub.valid());
  EXPECT_EQ(rename_noreplace_at(dir_.get(), "from", sub.get(), "to"), 0);
  EXPECT_FALSE(exists(tmp_ / "from"));
  EXPECT_EQ(testing::read_file(tmp_ / "sub/to"), "source");
}

TEST_F(RenameNoReplace, ExistingFileIsKept) {
  testing::write_file(tmp_ / "to", "target");
  EXPECT_EQ(rename_noreplace_at(dir_.get(), "from", dir_.get(), "to"), EEXIST);
  EXPECT_EQ(testing::read_file(tmp_ / "from"), "source");
  EXPECT_EQ(testing::read_file(tmp_ / "to"), "target");
}

// A plain rename would silently replace an empty directory.
TEST_F(RenameNoReplace, ExistingEmptyDirectoryIsKept) {
  testing::make_dirs(tmp_ / "empty");
  EXPECT_EQ(rename_noreplace_at(dir_.get(), "from", dir_.get(), "empty"), EEXIST);
  EXPECT_EQ(testing::read_file(tmp_ / "from"), "source");
  EXPECT_TRUE(is_empty_dir(tmp_ / "empty"));

  testing::make_dirs(tmp_ / "dir");
  // A directory source is refused as well as a file source; both directories must stay empty
  // afterwards.
  EXPECT_EQ(rename_noreplace_at(dir_.get(), "dir", dir_.get(), "empty"), EEXIST);
  EXPECT_TRUE(is_empty_dir(tmp_ / "dir"));
  EXPECT_TRUE(is_empty_dir(tmp_ / "empty"));
}

// The NUL would cut "from\0x" to "from" and "to\0x" to "to" at the system call.
TEST_F(RenameNoReplace, NulInEitherPathIsRefusedBeforeTheCall) {
  // The s suffix makes a std::string that keeps the embedded NUL; a plain literal would already
  // end at "from" before reaching the function.
  EXPECT_EQ(rename_noreplace_at(dir_.get(), "from\0x"s, dir_.get(), "to"), EINVAL);
  EXPECT_EQ(rename_noreplace_at(dir_.get(), "from", dir_.get(), "to\0x"s), EINVAL);
  // With AT_FDCWD the whole joined path is checked, so a NUL at its very end is refused too.
  EXPECT_EQ(rename_noreplace_at(AT_FDCWD, tmp_ / "from\0"s, AT_FDCWD, tmp_ / "to"), EINVAL);
  EXPECT_EQ(testing::read_file(tmp_ / "from"), "source");
  EXPECT_FALSE(exists(tmp_ / "to"));
}

TEST_F(RenameNoReplace, OtherFailuresPassThrough) {
  EXPECT_EQ(rename_noreplace_at(dir_.get(), "missing", dir_.get(), "to"), ENOENT);
  // A descriptor of -1 fails with EBADF, and the source stays untouched.
  EXPECT_EQ(rename_noreplace_at(-1, "from", dir_.get(), "to"), EBADF);
  EXPECT_EQ(testing::read_file(tmp_ / "from"), "source");
}

// Root would pass the permission check; nobody must see EACCES.
TEST_F(RenameNoReplace, ReadOnlyDirectoryAsNobody) {
  if (!testing::is_root()) GTEST_SKIP() << testing::machine_reason("needs root to switch to nobody");
  testing::make_dirs(tmp_ / "locked", 0555);
  testing::write_file(tmp_ / "locked/file", "x");
  ::chmod((tmp_ / "locked").c_str(), 0555);
  struct Context {
    std::string dir;
  } context{tmp_ / "locked"};
  // run_as_nobody takes a plain function and a void pointer, so the lambda captures nothing and
  // reads the directory path through Context; the test expects a status of 0 from the call.
  const int status = testing::run_as_nobody(
      [](void* p) {
        const auto* c = static_cast<Context*>(p);
        UniqueFd d(::open(c->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Mode 0555 lets others open the directory for reading, but a rename inside it needs write
        // permission, so the check holds only when EACCES comes back.
        return d.valid() && rename_noreplace_at(d.get(), "file", d.get(), "moved") == EACCES;
      },
      &context);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(exists(tmp_ / "locked/file"));
}

TEST(FullSync, FileAndDirectory) {
  testing::TempDir tmp;
  testing::write_file(tmp / "f", "data");
  UniqueFd file(::open((tmp / "f").c_str(), O_WRONLY | O_CLOEXEC));
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(dir.valid());
  EXPECT_EQ(full_sync(file.get()), 0);
  EXPECT_EQ(full_sync(dir.get()), 0);
  EXPECT_EQ(full_sync(-1), EBADF);
}

// Two open file descriptions of one file: the second waits for the first.
TEST(LockExclusive, ExcludesAnotherOpenFile) {
  testing::TempDir tmp;
  const std::string path = tmp / "lock";
  UniqueFd first(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A second open gives a separate open file description, and flock locks belong to descriptions,
  // so the two conflict even within one process.
  UniqueFd second(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(first.valid() && second.valid());
  EXPECT_EQ(lock_exclusive(first.get()), 0);
  // LOCK_NB makes the conflicting attempt fail at once with EWOULDBLOCK instead of hanging the
  // test.
  EXPECT_EQ(::flock(second.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Closing the first descriptor releases its lock, so the second can then take it.
  first.reset();
  EXPECT_EQ(lock_exclusive(second.get()), 0);
  EXPECT_EQ(lock_exclusive(-1), EBADF);
}

}  // namespace
}  // namespace verdanook::common
