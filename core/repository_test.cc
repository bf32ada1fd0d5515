/*
 * Checks SessionRepository, the atomic_fs helpers and parent_directory against a real temporary
 * directory. Outside tools (sha256sum, flock) act as independent witnesses for lock file names and
 * lock exclusion. Each RepositoryTest case gets its own TempDir and a Layout rooted in it; open()
 * and add_session() are the fixture's shortcuts for building a repository and placing a session
 * record. The tests assert exact error messages and modes, so any change to the repository's
 * wording or permissions must be matched here. One test spawns a process that holds a session lock
 * and checks that open() waits in flock until the lock is released, then finishes the recovery.
 */
#include "core/repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.h"
#include "core/session_test_support.h"
#include "tests/support/testing.h"

namespace verdanook::core {
namespace {

using namespace session_testing;

class RepositoryTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Layout l{dir.path()};

  // Opens the layout's root and records a non-fatal failure with the error's message, so a test
  // still reports its own expectations.
  SessionRepository open() {
    auto repository = SessionRepository::open(l.root());
    if (!repository) ADD_FAILURE() << repository.error().message();
    return std::move(*repository);
  }
  // Writes an active-phase record whose id matches its directory name, so the directory loads as a
  // session.
  void add_session(const std::string& id_text, const std::string& origin = "/o") const {
    const common::Uuid id = *common::Uuid::parse(id_text);
    testing::make_dirs(l.sessions() + "/" + id_text);
    testing::write_file(l.sessions() + "/" + id_text + "/session.json", session_json(id, origin, active_phase()));
  }
};

// The root already exists with 0755 and is tightened to 0700. A second open re-tightens a sessions
// directory that was loosened in between, which shows the mode is forced at every open and not
// only at creation.
TEST_F(RepositoryTest, OpenLaysOutPrivateDirectories) {
  testing::make_dirs(l.root(), 0755);
  open();
  EXPECT_EQ(mode_of(l.root()), 0700u);
  EXPECT_EQ(mode_of(l.sessions()), 0700u);
  EXPECT_TRUE(exists(l.root() + "/store"));
  ::chmod(l.sessions().c_str(), 0755);
  open();
  EXPECT_EQ(mode_of(l.sessions()), 0700u);
}

// A linked root is refused with ELOOP because the final component is never followed.
TEST_F(RepositoryTest, SymlinkedRootOrSessionsFailsOpen) {
  testing::make_dirs(dir / "real");
  ASSERT_EQ(::symlink((dir / "real").c_str(), l.root().c_str()), 0);
  auto repository = SessionRepository::open(l.root());
  ASSERT_FALSE(repository.has_value());
  EXPECT_EQ(repository.error().message(),
            "filesystem operation failed: Too many levels of symbolic links (os error " + std::to_string(ELOOP) + ")");
  // The link's target keeps its 0755, so the refusal happened without changing what the link
  // points to.
  EXPECT_EQ(mode_of(dir / "real"), 0755u);

  ::unlink(l.root().c_str());
  testing::make_dirs(l.root());
  // A regular file where sessions should be makes open fail with EEXIST instead of being replaced.
  testing::write_file(l.sessions(), "");
  repository = SessionRepository::open(l.root());
  ASSERT_FALSE(repository.has_value());
  EXPECT_EQ(repository.error().message(),
            "filesystem operation failed: File exists (os error " + std::to_string(EEXIST) + ")");
}

// Only real directories named by a lower-case hyphenated id count. The lock file, the upper-case
// and unhyphenated names, the unrelated name, the regular file and the link are all skipped.
TEST_F(RepositoryTest, ListSkipsEverythingButCanonicalSessionDirectories) {
  SessionRepository repository = open();
  EXPECT_TRUE(repository.list()->empty());

  // a's id sorts after b's although a is added first, so the order check tells sorting by id apart
  // from the order of creation.
  const std::string a = "ffffffff-0000-4000-8000-000000000000";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  add_session(a);
  add_session(b);
  testing::write_file(l.sessions() + "/" + a + ".lock", "");
  testing::make_dirs(l.sessions() + "/00000000-0000-4000-8000-00000000000C");  // upper case
  testing::make_dirs(l.sessions() + "/000000000000400080000000000000aa");      // another form
  testing::make_dirs(l.sessions() + "/notes");
  testing::write_file(l.sessions() + "/00000000-0000-4000-8000-0000000000dd", "a file");
  testing::make_dirs(dir / "elsewhere");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (l.sessions() + "/00000000-0000-4000-8000-0000000000ee").c_str()),
            0);

  auto sessions = repository.list();
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].record.id.canonical(), b);
  EXPECT_EQ((*sessions)[0].directory, l.sessions() + "/" + b);
  EXPECT_EQ((*sessions)[1].record.id.canonical(), a);
  // Listing loads each session, and loading restricts its directory, so listing also leaves each
  // session directory at 0700.
  EXPECT_EQ(mode_of(l.sessions() + "/" + a), 0700u);

  // One canonical directory without a record fails the whole list.
  const std::string empty = "00000000-0000-4000-8000-000000000001";
  // A canonical directory with no session.json is not skipped: list fails outright with that
  // session's not-found message.
  testing::make_dirs(l.sessions() + "/" + empty);
  sessions = repository.list();
  ASSERT_FALSE(sessions.has_value());
  EXPECT_EQ(sessions.error().message(), "session " + empty + " was not found");
}

TEST_F(RepositoryTest, LoadErrors) {
  SessionRepository repository = open();
  const common::Uuid other = *common::Uuid::parse("00000000-0000-4000-8000-000000000009");
  // With no directory at all, load reports SessionNotFound.
  EXPECT_EQ(repository.load(other).error().message(), "session " + other.canonical() + " was not found");

  // A record that names another session: its id first; the directory is
  // restricted all the same.
  testing::make_dirs(l.session_dir(), 0755);
  testing::write_file(l.session_dir() + "/session.json", session_json(other, "/o", active_phase()));
  // l.id is the layout's own session, so the directory exists and only the record inside it is
  // wrong.
  auto loaded = repository.load(l.id);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "invalid tree snapshot: \"record ID " + other.canonical() +
                                          " does not match directory " + l.id.canonical() + "\"");
  EXPECT_EQ(mode_of(l.session_dir()), 0700u);

  // A truncated record fails with the Json kind. Rewriting it with the matching id makes it load,
  // so the same directory serves the link test below.
  testing::write_file(l.session_dir() + "/session.json", "{");
  EXPECT_EQ(repository.load(l.id).error().kind(), Error::Kind::Json);
  testing::write_file(l.session_dir() + "/session.json", session_json(l.id, "/o", active_phase()));
  EXPECT_TRUE(repository.load(l.id).has_value());

  // A session directory that is a link is refused.
  ::rename(l.session_dir().c_str(), (dir / "moved").c_str());
  // The real directory now lives outside sessions, and restricting it through the link fails with
  // ELOOP.
  ASSERT_EQ(::symlink((dir / "moved").c_str(), l.session_dir().c_str()), 0);
  EXPECT_EQ(repository.load(l.id).error().message(),
            "filesystem operation failed: Too many levels of symbolic links (os error " + std::to_string(ELOOP) + ")");
}

// Hashes the text with the sha256sum tool, passing it as a positional argument and printing it
// with printf %s so that no newline is added. The first 64 characters of the output are the hex
// digest, which gives an independent check of the lock file names.
std::string sha256_by_tool(const std::string& text) {
  const testing::CommandResult r = testing::run_command({"sh", "-c", "printf %s \"$1\" | sha256sum", "sh", text});
  return r.output.substr(0, 64);
}

// Both locks are held at once in the same scope: "x" and "x/" name different files, so the second
// call does not wait on the first.
TEST_F(RepositoryTest, OriginLocksNameTheRecordedText) {
  SessionRepository repository = open();
  testing::make_dirs(l.parent());
  {
    auto plain = repository.lock_origin(l.origin());
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    auto slashed = repository.lock_origin(l.origin() + "/");
    ASSERT_TRUE(slashed.has_value()) << slashed.error().message();
  }
  // Lock names come from the hash of the exact recorded text, trailing slash included.
  const std::string plain_lock = l.parent() + "/.verdanook-origin-lock-" + sha256_by_tool(l.origin());
  const std::string slashed_lock = l.parent() + "/.verdanook-origin-lock-" + sha256_by_tool(l.origin() + "/");
  EXPECT_EQ(mode_of(plain_lock), 0600u);
  EXPECT_EQ(mode_of(slashed_lock), 0600u);

  ::chmod(plain_lock.c_str(), 0644);
  // Relocking an existing origin lock file resets its mode to 0600, unlike the session lock file,
  // which is never re-moded.
  ASSERT_TRUE(repository.lock_origin(l.origin()).has_value());
  EXPECT_EQ(mode_of(plain_lock), 0600u);

  // The workspace tool's apply lock is another file: holding it never
  // keeps the recovery's origin lock from being granted.
  const std::string apply_lock = l.parent() + "/.verdanook-origin-" + sha256_by_tool(l.origin()) + ".lock";
  testing::write_file(apply_lock, "");
  // flock -n takes the apply lock and then, while holding it, tries the origin lock without
  // waiting. Status 0 means neither lock excluded the other.
  const testing::CommandResult held =
      testing::run_command({"flock", "-n", apply_lock, "flock", "-n", plain_lock, "true"});
  EXPECT_EQ(held.status, 0) << held.output;
}

TEST_F(RepositoryTest, OriginWithoutParent) {
  SessionRepository repository = open();
  // "/" has no parent, so there is no directory in which to place the lock file.
  auto lock = repository.lock_origin("/");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(), "invalid tree snapshot: \"origin directory has no parent\"");
}

TEST_F(RepositoryTest, SessionLockExcludesOtherHolders) {
  SessionRepository repository = open();
  const std::string lock_path = l.sessions() + "/" + l.id.canonical() + ".lock";
  {
    auto lock = repository.lock_session(l.id);
    ASSERT_TRUE(lock.has_value());
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The lock file is created with 0666 less the umask.
    EXPECT_EQ(mode_of(lock_path), 0666u & ~mask);
    // While this lock is held, another process's non-blocking flock fails with status 1.
    EXPECT_EQ(testing::run_command({"flock", "-n", lock_path, "true"}).status, 1);
  }
  // Leaving the scope drops the FileLock, which closes the file and releases the lock.
  EXPECT_EQ(testing::run_command({"flock", "-n", lock_path, "true"}).status, 0);
}

// Another process holds the session lock of a session with a journal: open
// waits (without a time limit) until it lets go, then recovers.
TEST_F(RepositoryTest, OpenWaitsForAHeldSessionLock) {
  testing::make_dirs(l.parent());
  testing::make_dirs(l.origin());
  testing::make_dirs(l.replacement());
  l.write_session(active_phase());
  l.write_journal(l.record());
  open();  // recovers once and creates the lock file
  // The replacement and the journal are recreated so that the second open again finds an
  // interrupted handoff to recover.
  testing::make_dirs(l.replacement());
  l.write_journal(l.record());

  const std::string lock_path = l.sessions() + "/" + l.id.canonical() + ".lock";
  common::SpawnOptions options;
  // The holder takes the lock, waiting if it must, prints "held", then blocks reading stdin.
  // Closing its stdin is what lets it exit and release the lock.
  options.argv = {"flock", lock_path, "sh", "-c", "echo held; read line; exit 0"};
  options.stdin_mode = common::StreamMode::Pipe;
  auto holder = common::spawn(options);
  ASSERT_TRUE(holder.has_value());
  char buffer[8];
  // Reading "held" proves the lock is taken before open starts.
  ASSERT_GT(::read(holder->stdout_fd.get(), buffer, sizeof buffer), 0);  // "held"

  // open runs on another thread so that the test can watch it wait.
  auto opened = std::async(std::launch::async, [&] { return SessionRepository::open(l.root()).has_value(); });
  // The check looks at this process, whose open thread should be waiting in flock on the session
  // lock.
  EXPECT_TRUE(testing::wait_until([] { return testing::blocked_in_flock(::getpid()); }));
  // open has not finished and the journal is still there, so no recovery runs while the lock is
  // held.
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(exists(l.journal()));
  // Closing stdin ends the holder's read, so it exits and releases the lock.
  holder->stdin_fd.reset();
  EXPECT_TRUE(opened.get());
  EXPECT_TRUE(holder->wait()->success());
  // Once the lock is free, recovery completes and removes both the journal and the transaction
  // file.
  EXPECT_FALSE(exists(l.journal()));
  EXPECT_FALSE(exists(l.tx()));
}

// path_occupied examines the link itself, so a dangling link counts as occupied. Errors other than
// ENOENT are returned, such as ENOTDIR for a path that runs through a file.
TEST(AtomicFsTest, PathOccupiedSeesLinksItself) {
  testing::TempDir dir;
  EXPECT_FALSE(*atomic_fs::path_occupied(dir / "none"));
  ASSERT_EQ(::symlink("none", (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(*atomic_fs::path_occupied(dir / "dangling"));
  testing::write_file(dir / "file", "");
  EXPECT_EQ(atomic_fs::path_occupied(dir / "file/x").error().code, ENOTDIR);
}

// A directory is restricted to 0700. A final link fails with ELOOP and a regular file with
// ENOTDIR.
TEST(AtomicFsTest, RestrictPrivateDirectoryRefusesLinksAndFiles) {
  testing::TempDir dir;
  testing::make_dirs(dir / "d", 0755);
  ASSERT_TRUE(atomic_fs::restrict_private_directory(dir / "d").has_value());
  EXPECT_EQ(mode_of(dir / "d"), 0700u);
  ASSERT_EQ(::symlink("d", (dir / "l").c_str()), 0);
  EXPECT_EQ(atomic_fs::restrict_private_directory(dir / "l").error().code, ELOOP);
  testing::write_file(dir / "f", "");
  EXPECT_EQ(atomic_fs::restrict_private_directory(dir / "f").error().code, ENOTDIR);
}

// Trailing slashes, repeated slashes and a final "." are dropped before the parent is taken, so
// "a//b/." gives "a". "/a" gives "/", and a single relative name gives ".".
TEST(ParentDirectoryTest, FollowsComponentRules) {
  EXPECT_EQ(parent_directory("/a/b/"), "/a");
  EXPECT_EQ(parent_directory("/a"), "/");
  EXPECT_EQ(parent_directory("a"), ".");
  EXPECT_EQ(parent_directory("a//b/."), "a");
  EXPECT_EQ(parent_directory("/"), std::nullopt);
  EXPECT_EQ(parent_directory(""), std::nullopt);
}

}  // namespace
}  // namespace verdanook::core
