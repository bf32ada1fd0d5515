/*
 * Tests the durable directory helpers: a rename that never replaces, directory sync, and creating
 * a directory chain and then syncing it. A test that changes the current directory or the umask
 * does so in a forked child through in_child, so the test process keeps its own. The permission
 * test runs its body as nobody. The trace test reruns a disabled probe test under strace and
 * compares the directories it synced and the names it opened.
 */
#include "core/atomic_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"

namespace verdanook::core {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Success maps to 0, so each check compares a result and an errno value in one EXPECT_EQ, as the
// case table below does.
int error_code(const std::expected<void, common::IoError>& r) { return r ? 0 : r.error().code; }

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs `body` in a forked child (so a chdir or umask change stays there);
// the child's exit status is body's result.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, so whatever the child copied from the parent is
  // not run or written a second time.
  if (pid == 0) _exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus its number, as a shell does: a crash with SIGSEGV
  // (11) gives 139, never a body's 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RenameNoreplace, MovesOntoAFreeName) {
  TempDir dir;
  write_file(dir / "from", "source");
  ASSERT_TRUE(atomic_fs::rename_noreplace(dir / "from", dir / "to").has_value());
  EXPECT_EQ(read_file(dir / "to"), "source");
  EXPECT_NE(::access((dir / "from").c_str(), F_OK), 0);
}

TEST(RenameNoreplace, ExistingTargetFailsAndChangesNothing) {
  TempDir dir;
  write_file(dir / "from", "source");
  write_file(dir / "to", "target");
  auto r = atomic_fs::rename_noreplace(dir / "from", dir / "to");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(read_file(dir / "from"), "source");
  EXPECT_EQ(read_file(dir / "to"), "target");

  // A plain rename would silently replace an empty directory.
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  EXPECT_EQ(error_code(atomic_fs::rename_noreplace(dir / "from", dir / "empty")), EEXIST);
  // The empty directory is still there, so the refused rename really left the target untouched.
  EXPECT_TRUE(is_dir(dir / "empty"));
}

TEST(RenameNoreplace, RelativePathsUseTheCurrentDirectory) {
  TempDir dir;
  write_file(dir / "from", "source");
  const int status = in_child([&] {
    if (::chdir(dir.path().c_str()) != 0) return 10;
    return atomic_fs::rename_noreplace("from", "to") ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "to"), "source");
}

TEST(AtomicFs, PathsWithNulFailWithEinval) {
  TempDir dir;
  write_file(dir / "a", "x");
  // The explicit length keeps the embedded NUL; built from a plain C string, the path would end at
  // it.
  const std::string nul_path = dir.path() + std::string("/a\0b", 4);
  EXPECT_EQ(error_code(atomic_fs::rename_noreplace(nul_path, dir / "c")), EINVAL);
  EXPECT_EQ(error_code(atomic_fs::rename_noreplace(dir / "a", nul_path)), EINVAL);
  EXPECT_EQ(error_code(atomic_fs::sync_directory(dir.path() + std::string("\0/x", 3))), EINVAL);
  EXPECT_EQ(error_code(atomic_fs::create_dir_all_durable(dir.path() + std::string("/d\0e", 4))), EINVAL);
  // Cut at the NUL, the last call would have created "d".
  EXPECT_FALSE(is_dir(dir / "d"));
  EXPECT_EQ(read_file(dir / "a"), "x");
}

TEST(SyncDirectory, FailsOnWhatIsNotADirectory) {
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_EQ(error_code(atomic_fs::sync_directory(dir.path())), 0);
  EXPECT_EQ(error_code(atomic_fs::sync_directory(dir / "file")), ENOTDIR);
  EXPECT_EQ(error_code(atomic_fs::sync_directory(dir / "missing")), ENOENT);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(error_code(atomic_fs::sync_directory(dir / "link")), 0);  // links are followed
}

TEST(CreateDirAllDurable, RelativeChainInAFreshDirectory) {
  TempDir dir;
  const int status = in_child([&] {
    if (::chdir(dir.path().c_str()) != 0) return 10;
    // Each step fails with its own status (10, 11, 12), so a failure shows which call went wrong.
    if (!atomic_fs::create_dir_all_durable("a/b")) return 11;
    // Again on the existing chain: accepted.
    return atomic_fs::create_dir_all_durable("a/b") ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(is_dir(dir / "a/b"));
}

TEST(CreateDirAllDurable, AbsoluteChainWithTheUmaskApplied) {
  TempDir dir;
  const std::string path = dir / "x/y/z";
  const int status = in_child([&] {
    ::umask(027);
    return atomic_fs::create_dir_all_durable(path) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  for (const std::string& p : {dir / "x", dir / "x/y", path}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
}

TEST(CreateDirAllDurable, SpellingsOfOnePath) {
  TempDir dir;
  // Doubled slashes, "." and ".." are each accepted as spellings of s/t, and the two checks below
  // show where the new levels land.
  for (const std::string& p : {dir / "s//t/", dir / "s/./t/u/.", dir / "s/t/../t/v"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(error_code(atomic_fs::create_dir_all_durable(p)), 0);
  }
  EXPECT_TRUE(is_dir(dir / "s/t/u"));
  EXPECT_TRUE(is_dir(dir / "s/t/v"));
}

TEST(CreateDirAllDurable, ChainAsDeepAsAPathAllowsOnASmallStack) {
  TempDir dir;
  std::string path = dir.path();
  while (path.size() + 2 < PATH_MAX - 16) path += "/d";
  EXPECT_EQ(testing::run_on_stack(64 * 1024, [&] { return atomic_fs::create_dir_all_durable(path).has_value(); }), 0);
  EXPECT_TRUE(is_dir(path));
}

TEST(CreateDirAllDurable, SomethingElseInTheWayFails) {
  TempDir dir;
  write_file(dir / "file", "x");
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (dir / "to-dir").c_str()), 0);
  struct Case {
    std::string path;
    int code;
  };
  // "file/sub" stops at ENOTDIR on the first mkdir. "dangling/sub" gets ENOENT there, so its
  // parent "dangling" is tried next: that mkdir fails with EEXIST, and since stat follows the link
  // to nothing, EEXIST is returned.
  const std::vector<Case> cases = {
      {dir / "file", EEXIST},
      {dir / "file/sub", ENOTDIR},
      {dir / "dangling", EEXIST},
      {dir / "dangling/sub", EEXIST},
      // A link to a directory is a directory on the way.
      {dir / "to-dir/sub", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_code(atomic_fs::create_dir_all_durable(c.path)), c.code);
  }
  EXPECT_EQ(read_file(dir / "file"), "x");
  EXPECT_TRUE(is_dir(dir / "real/sub"));
}

TEST(CreateDirAllDurable, UnwritableParentFailsForAnUnprivilegedUser) {
  if (!testing::is_root()) GTEST_SKIP() << testing::machine_reason("needs root to switch to nobody");
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0555), 0);
  struct Context {
    std::string path;
  } context{dir / "locked/a/b"};
  // The callback is a plain function without captures, so the path travels through the void
  // pointer.
  const int status = testing::run_as_nobody(
      [](void* p) {
        auto r = atomic_fs::create_dir_all_durable(static_cast<Context*>(p)->path);
        return !r && r.error().code == EACCES;
      },
      &context);
  EXPECT_EQ(status, 0);
  // mkdir of "locked/a/b" gets ENOENT, then "locked/a" gets EACCES and ends the walk before any
  // level is made.
  EXPECT_FALSE(is_dir(dir / "locked/a"));
}

// Probe for the trace test below: runs in the directory it is given.
TEST(AtomicFsProbe, DISABLED_CreateRelativeChain) {
  const char* dir = std::getenv("VERDANOOK_PROBE_DIR");
  if (!dir) GTEST_SKIP() << "run by CreateDirAllDurable.SyncsEachLevelThenTheCurrentDirectory";
  ASSERT_EQ(::chdir(dir), 0);
  testing::probe_marker();
  ASSERT_TRUE(atomic_fs::create_dir_all_durable("a/b").has_value());
}

TEST(CreateDirAllDurable, SyncsEachLevelThenTheCurrentDirectory) {
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  TempDir dir, logs;
  const testing::Trace trace =
      testing::trace_probe("AtomicFsProbe.DISABLED_CreateRelativeChain", {"VERDANOOK_PROBE_DIR=" + dir.path()},
                           "fsync,fdatasync", logs / "trace");
  ASSERT_EQ(trace.status, 0) << trace.output;
  const std::string real = testing::real_path(dir.path());
  // Syncs run deepest first: the leaf, its parent, then the starting directory.
  EXPECT_EQ(testing::sync_and_rename_events(trace.calls), (std::vector<std::string>{real + "/a/b", real + "/a", real}));
  // The last one is opened as "." itself, relative to the current directory.
  std::vector<std::string> opened;
  for (const std::string& line : trace.calls) {
    if (line.rfind("openat(", 0) == 0 && line.find("O_DIRECTORY") != std::string::npos) {
      const size_t open_quote = line.find('"');
      opened.push_back(line.substr(open_quote + 1, line.find('"', open_quote + 1) - open_quote - 1));
    }
  }
  // These names follow sync_directory_chain: "a" has an empty parent and is not ".", so "." is
  // synced once and the chain stops there.
  EXPECT_EQ(opened, (std::vector<std::string>{"a/b", "a", "."}));
}

}  // namespace
}  // namespace verdanook::core
