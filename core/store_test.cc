/*
 * Tests ObjectStore through its public puts and reads, checked against the files it leaves on
 * disk, plus a group that runs probe tests in a child under a syscall tracer and compares the sync
 * and rename events they cause. StoreTest gives each test a store opened in a fresh temporary
 * directory, while the plain ObjectStore tests build their own roots and fork writers or switch
 * users. The two DISABLED_ probes skip unless the StoreSyncs fixture runs them with
 * VERDANOOK_PROBE_* environment variables, and each prints one "probe result:" line that the
 * fixture checks before it looks at the events. The helpers list directories and objects directly,
 * bypassing the store.
 */
#include "core/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/path_components.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"

namespace verdanook::core {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The names in `path` except "." and "..", in readdir order and unsorted; a directory that cannot
// be opened yields an empty list, so a missing tmp or objects directory reads as empty.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    // strcmp returns nonzero when the strings differ, so both calls being nonzero means the name
    // is neither dot entry.
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// Every object file under objects/sha256, as "xx/<62 hex>".
std::vector<std::string> list_objects(const ObjectStore& store) {
  std::vector<std::string> out;
  // Two levels only, fan-out names then their entries, so an empty fan-out directory adds nothing
  // and the count is of objects, not directories.
  for (const std::string& fan : list_dir(store.objects_root())) {
    for (const std::string& name : list_dir(store.objects_root() + "/" + fan)) out.push_back(fan + "/" + name);
  }
  return out;
}

// Reads from the descriptor's current offset until end of file or the first error; an error just
// ends the string, which a comparison with the expected content then catches.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal maps to 128 plus the signal number, which can never equal 0 or the
  // children's exit codes 10 to 22.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A store in a fresh temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the temporary directory exists beforehand, so open must create the root "store" itself.
    auto opened = ObjectStore::open(dir_ / "store");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Held in an optional because ObjectStore's only constructor is private and takes a root.
    store_.emplace(std::move(*opened));
  }
  const ObjectStore& store() const { return *store_; }

  TempDir dir_;
  std::optional<ObjectStore> store_;
};

TEST_F(StoreTest, LayoutAndPaths) {
  const Digest d = Digest::of_bytes("abc");
  const std::string hex = d.to_hex();
  // root() is the path exactly as given, never made absolute, so it equals the joined string.
  EXPECT_EQ(store().root(), dir_ / "store");
  EXPECT_EQ(store().objects_root(), dir_ / "store/objects/sha256");
  EXPECT_EQ(store().temporary_root(), dir_ / "store/tmp");
  EXPECT_EQ(store().object_path(d), dir_ / ("store/objects/sha256/" + hex.substr(0, 2) + "/" + hex.substr(2)));
  struct stat st;
  ASSERT_EQ(::stat(store().temporary_root().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // open creates objects/sha256 empty; fan-out directories appear only with the first object they
  // hold.
  EXPECT_TRUE(list_dir(store().objects_root()).empty());
}

TEST_F(StoreTest, SameBytesTwiceGiveOneObject) {
  auto first = store().put_bytes("hello");
  auto second = store().put_bytes("hello");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*first, Digest::of_bytes("hello"));
  EXPECT_EQ(*first, *second);
  // The second put finds the object and verifies it instead of writing again, so one object
  // remains and no temporary file is left.
  EXPECT_EQ(list_objects(store()).size(), 1u);
  EXPECT_TRUE(list_dir(store().temporary_root()).empty());

  const std::string path = store().object_path(*first);
  EXPECT_EQ(read_file(path), "hello");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masking with 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StoreTest, ContentOfEverySizeRoundTrips) {
  // Around the 64 KiB chunk size, and empty content.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The size enters every byte, so each size has different content and every iteration creates a
    // new object rather than finding an earlier one.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + size);
    auto d = store().put_bytes(content);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(*d, Digest::of_bytes(content));
    auto fd = store().open_verified(*d);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    // read_fd starts at the current offset, so this proves open_verified rewound to byte 0 after
    // hashing the whole file.
    EXPECT_EQ(read_fd(fd->get()), content);  // positioned at the first byte
  }
  // A fixed expected path for the empty content's digest, split after two hex characters, checks
  // the layout independently of object_path's own use of to_hex.
  EXPECT_EQ(store().object_path(Digest::of_bytes("")),
            store().objects_root() + "/e3/b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(read_file(store().object_path(Digest::of_bytes(""))), "");
}

TEST_F(StoreTest, PutReaderWithLengthReadsAFile) {
  // 200000 bytes span three full 64 KiB chunks and a partial fourth.
  const std::string content(200000, 'q');
  write_file(dir_ / "input", content);
  common::UniqueFd fd(::open((dir_ / "input").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto stored = store().put_reader_with_length(fd.get());
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->first, Digest::of_bytes(content));
  EXPECT_EQ(stored->second, content.size());
  EXPECT_EQ(read_file(store().object_path(stored->first)), content);
}

// A byte source that counts its calls; a read of 0 at the pipe's end is how the store learns the
// content is complete.
class PipeReader final : public ObjectStore::Reader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  std::expected<size_t, common::IoError> read(char* buffer, size_t size) override {
    ++calls;
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) return std::unexpected(common::IoError::last());
    return static_cast<size_t>(n);
  }
  int calls = 0;

 private:
  int fd_;
};

TEST_F(StoreTest, PutReaderFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string content;
  // 30000 numbered lines: 138890 digits and 30000 newlines, 168890 bytes in all, written in
  // 1000-byte pieces.
  for (int i = 0; i < 30000; ++i) content += std::to_string(i) + "\n";
  std::thread writer([&] {
    // Small writes so the reader sees short reads.
    for (size_t off = 0; off < content.size(); off += 1000) {
      const size_t n = std::min<size_t>(1000, content.size() - off);
      // A short or failed write stops the writer early; the close still ends the stream, and the
      // digest comparison then fails.
      if (::write(fds[1], content.data() + off, n) != static_cast<ssize_t>(n)) break;
    }
    ::close(fds[1]);
  });
  PipeReader reader(fds[0]);
  auto d = store().put_reader(reader);
  // Joined before the read end is closed, so the writer never writes into a pipe without a reader.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, Digest::of_bytes(content));
  EXPECT_EQ(read_file(store().object_path(*d)), content);
  // More than one call shows the store kept reading after short reads instead of taking the first
  // one as the whole content.
  EXPECT_GT(reader.calls, 1);
}

TEST_F(StoreTest, ReadFailureIsIoAndLeavesNoTemporaryFile) {
  // Reading a directory fails with EISDIR.
  common::UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto stored = store().put_reader_with_length(fd.get());
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(),
            "filesystem operation failed: Is a directory (os error " + std::to_string(EISDIR) + ")");
  // The temporary file created for the put is removed even though reading failed.
  EXPECT_TRUE(list_dir(store().temporary_root()).empty());
  EXPECT_TRUE(list_objects(store()).empty());
}

TEST_F(StoreTest, TemporaryFileFailureNamesItsPath) {
  // With tmp gone, creating the temporary file fails with ENOENT, and the error names the
  // temporary file's path.
  ASSERT_EQ(::rmdir(store().temporary_root().c_str()), 0);
  auto stored = store().put_bytes("x");
  ASSERT_FALSE(stored.has_value());
  ASSERT_EQ(stored.error().kind(), Error::Kind::Io);
  const std::string prefix = "filesystem operation failed: No such file or directory (os error " +
                             std::to_string(ENOENT) + ") at path \"" + store().temporary_root() + "/.tmp";
  const std::string message = stored.error().message();
  ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
  const std::string rest = message.substr(prefix.size());
  // The path ends in ".tmp" plus the six characters that replace XXXXXX, then the closing quote:
  // seven characters after the prefix.
  ASSERT_EQ(rest.size(), 7u) << message;  // 6 random characters and the closing quote
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(rest[i]))) << message;
  EXPECT_EQ(rest.back(), '"');
}

TEST_F(StoreTest, AlteredObjectIsRefusedAndKept) {
  auto d = store().put_bytes("original");
  ASSERT_TRUE(d.has_value());
  const std::string path = store().object_path(*d);
  // The object is overwritten in place with the same length but different bytes, so only hashing
  // can notice.
  write_file(path, "altered!", 0600);
  const Digest altered = Digest::of_bytes("altered!");

  auto opened = store().open_verified(*d);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), Error::Kind::DigestMismatch);
  // expected is the digest the object is named by; actual is the digest of what the file now
  // holds.
  EXPECT_EQ(opened.error().expected(), *d);
  EXPECT_EQ(opened.error().actual(), altered);
  EXPECT_EQ(opened.error().message(),
            "object digest mismatch: expected " + d->to_hex() + ", found " + altered.to_hex());

  // Storing the original content again never replaces the damaged object.
  auto again = store().put_bytes("original");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), Error::Kind::DigestMismatch);
  EXPECT_EQ(again.error().expected(), *d);
  EXPECT_EQ(read_file(path), "altered!");
  EXPECT_TRUE(list_dir(store().temporary_root()).empty());
}

// A bounded read keeps what fits the limit and verifies every object, also
// one too large to keep and one whose bytes were altered.
TEST_F(StoreTest, ReadVerifiedKeepsWhatFitsAndVerifiesEverything) {
  auto small = store().put_bytes("twelve bytes");
  auto large = store().put_bytes(std::string(200000, 'x'));
  ASSERT_TRUE(small && large);
  // The small object of 12 bytes is kept at limits 12 and 100 and dropped at 11; the large one is
  // kept at exactly its size and dropped at 1000.
  const struct {
    Digest digest;
    uint64_t limit;
    std::optional<std::string> kept;
  } cases[] = {
      {*small, 12, "twelve bytes"}, {*small, 100, "twelve bytes"},
      {*small, 11, std::nullopt},   {*large, 200000, std::string(200000, 'x')},
      {*large, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = store().read_verified(c.digest, c.limit);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.kept) << c.limit;
  }
  // Each replacement has its object's length with one byte changed, so every limit decision stays
  // the same and only verification fails, both for content that would be kept and for content that
  // would be dropped.
  write_file(store().object_path(*small), "twelve bytez", 0600);
  write_file(store().object_path(*large), std::string(199999, 'x') + "y", 0600);
  for (const auto& c : cases) {
    auto read = store().read_verified(c.digest, c.limit);
    ASSERT_FALSE(read) << c.limit;
    EXPECT_EQ(read.error().kind(), Error::Kind::DigestMismatch);
  }
  // A bounded read of an absent object reports MissingObject, as open_verified does.
  auto missing = store().read_verified(Digest::of_bytes("never stored"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::MissingObject);
}

TEST_F(StoreTest, MissingObject) {
  const Digest d = Digest::of_bytes("never stored");
  auto opened = store().open_verified(d);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), Error::Kind::MissingObject);
  EXPECT_EQ(opened.error().message(), "object " + d.to_hex() + " is missing from the store");
}

TEST_F(StoreTest, ObjectPathThatIsADirectoryIsIo) {
  const Digest d = Digest::of_bytes("dir");
  // A directory at the object's name makes open_verified fail with EISDIR as Io, not
  // MissingObject, since the name exists.
  testing::make_dirs(store().object_path(d));
  auto opened = store().open_verified(d);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "filesystem operation failed: Is a directory (os error " + std::to_string(EISDIR) + ")");
}

TEST_F(StoreTest, FanOutDirectoryIsCreatedWhenFirstNeeded) {
  const Digest d = Digest::of_bytes("fan");
  const std::string fan = store().objects_root() + "/" + d.to_hex().substr(0, 2);
  // No object starting with this byte exists yet, so the fan-out directory must be absent before
  // the put.
  ASSERT_NE(::access(fan.c_str(), F_OK), 0);
  ASSERT_TRUE(store().put_bytes("fan").has_value());
  struct stat st;
  ASSERT_EQ(::stat(fan.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The fan-out directory gets 0777 less the process umask, the default for a directory created
  // with mode 0777.
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
}

TEST(ObjectStore, OpenTwiceChangesNothing) {
  TempDir dir;
  auto first = ObjectStore::open(dir / "s");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->put_bytes("kept").has_value());
  // A file named like a temporary file that a crashed writer left; open must leave it where it is.
  write_file(dir / "s/tmp/.tmpLEFTOV", "leftover");  // a crashed writer's file stays
  auto second = ObjectStore::open(dir / "s");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(list_objects(*second).size(), 1u);
  EXPECT_EQ(list_dir(second->temporary_root()), std::vector<std::string>{".tmpLEFTOV"});
}

TEST(ObjectStore, RelativeOneComponentRootInAFreshDirectory) {
  TempDir dir;
  // Forked because chdir changes the whole process's working directory; the child reports through
  // exit codes 10 to 13, since its assertions would not reach the parent, and _exit skips
  // destructors such as the TempDir's.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) _exit(10);
    auto store = ObjectStore::open("store");
    if (!store) _exit(11);
    // The relative root is kept as given, with the derived paths relative too.
    if (store->root() != "store" || store->objects_root() != "store/objects/sha256") _exit(12);
    auto d = store->put_bytes("relative");
    if (!d || !store->open_verified(*d)) _exit(13);
    _exit(0);
  }
  EXPECT_EQ(wait_status(pid), 0);
  // The parent checks through the absolute path that the relative root resolved against the
  // child's working directory.
  EXPECT_EQ(read_file(dir / ("store/objects/sha256/" + Digest::of_bytes("relative").to_hex().insert(2, "/"))),
            "relative");
}

TEST(ObjectStore, OpenFailsWhenSomethingElseIsInTheWay) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The root exists as a regular file, so creating the layout under it fails with ENOTDIR.
  auto opened = ObjectStore::open(dir / "file");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "filesystem operation failed: Not a directory (os error " + std::to_string(ENOTDIR) + ")");
}

TEST(ObjectStore, ConcurrentWritersOfOneContent) {
  TempDir dir;
  ASSERT_TRUE(ObjectStore::open(dir / "s").has_value());
  // 1 MiB of content keeps each write long enough for the eight writers to overlap.
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  const Digest expected = Digest::of_bytes(content);

  constexpr int kWriters = 8;
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // read returns 0 only once every write end is closed: each child closes its copy, and the
      // parent closes its own after forking all of them; a byte or an error gives exit 20.
      if (::read(go[0], &c, 1) != 0) _exit(20);  // start together when the pipe closes
      // Each child opens its own store, so the processes share no durability state; only the
      // no-replace rename decides which writer wins.
      auto store = ObjectStore::open(dir / "s");
      if (!store) _exit(21);
      auto d = store->put_bytes(content);
      _exit(d && *d == expected ? 0 : 22);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) EXPECT_EQ(wait_status(pid), 0);

  auto store = ObjectStore::open(dir / "s");
  ASSERT_TRUE(store.has_value());
  // Exactly one object under its digest's name, and every losing writer removed its temporary
  // file.
  EXPECT_EQ(list_objects(*store), std::vector<std::string>{expected.to_hex().insert(2, "/")});
  EXPECT_TRUE(list_dir(store->temporary_root()).empty());
  EXPECT_TRUE(store->open_verified(expected).has_value());
}

TEST(ObjectStore, UnwritableTemporaryDirectoryForAnUnprivilegedUser) {
  if (!testing::is_root()) GTEST_SKIP() << testing::machine_reason("needs root to switch to nobody");
  TempDir dir;
  auto store = ObjectStore::open(dir / "s");
  ASSERT_TRUE(store.has_value());
  // nobody may enter every directory (0777 less the umask) but write none.
  ::chmod(store->temporary_root().c_str(), 0555);
  struct Context {
    const ObjectStore* store;
    std::string expected_prefix;
  } context{&*store, "filesystem operation failed: Permission denied (os error " + std::to_string(EACCES) +
                         ") at path \"" + store->temporary_root() + "/.tmp"};
  const int status = testing::run_as_nobody(
      [](void* p) {
        const auto* c = static_cast<Context*>(p);
        auto d = c->store->put_bytes("denied");
        // True only when the put failed with the permission error naming a temporary file.
        return !d && d.error().message().rfind(c->expected_prefix, 0) == 0;
      },
      &context);
  EXPECT_EQ(status, 0);
  // The denied put left no object behind.
  EXPECT_TRUE(list_objects(*store).empty());
}

// Probe for the trace tests below: opens the store, then stores the content
// and prints the outcome as one "probe result:" line. With
// VERDANOOK_PROBE_BEFORE, that content is stored first through the same
// open (and with VERDANOOK_PROBE_REMOVE its object and fan-out directory
// are then removed by hand), all before the marker.
TEST(StoreProbe, DISABLED_Put) {
  const char* root = std::getenv("VERDANOOK_PROBE_STORE");
  const char* content = std::getenv("VERDANOOK_PROBE_CONTENT");
  // When the disabled test is run directly without the probe environment, it skips instead of
  // failing.
  if (!root || !content) GTEST_SKIP() << "run by the StoreSyncs tests";
  auto store = ObjectStore::open(root);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  if (const char* before = std::getenv("VERDANOOK_PROBE_BEFORE")) {
    // This earlier put through the same open performs the first commit, which syncs the layout and
    // marks the fan-out directories before the traced put.
    auto d = store->put_bytes(before);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    if (std::getenv("VERDANOOK_PROBE_REMOVE")) {
      const std::string path = store->object_path(*d);
      ASSERT_EQ(::unlink(path.c_str()), 0);
      // Cutting at the last '/' leaves the fan-out directory, removed while this open still counts
      // it as durable.
      ASSERT_EQ(::rmdir(path.substr(0, path.rfind('/')).c_str()), 0);
    }
  }
  // Everything before this marker is setup; the fixture's expectations concern the put that
  // follows.
  testing::probe_marker();
  auto d = store->put_bytes(content);
  // The error message is printed as the outcome, so a test can expect a specific failure.
  std::printf("probe result: %s\n", d ? "stored" : d.error().message().c_str());
}

// Probe: opens the store after the marker and reads the content's object.
TEST(StoreProbe, DISABLED_OpenAndRead) {
  const char* root = std::getenv("VERDANOOK_PROBE_STORE");
  const char* content = std::getenv("VERDANOOK_PROBE_CONTENT");
  if (!root || !content) GTEST_SKIP() << "run by the StoreSyncs tests";
  // Here the marker comes before open, so the open's own calls are traced as well; the fixture
  // expects no syncs from them.
  testing::probe_marker();
  auto store = ObjectStore::open(root);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto fd = store->open_verified(Digest::of_bytes(content));
  std::printf("probe result: %s\n", fd ? "read" : fd.error().message().c_str());
}

class StoreSyncs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped where strace is missing or cannot trace.
    if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
    // The store exists before any probe runs, but its open synced nothing, so the probe's first
    // commit still syncs the layout.
    ASSERT_TRUE(ObjectStore::open(dir_ / "s").has_value());
    // Expected paths are built from the resolved root, so a temporary directory reached through a
    // symbolic link still compares equal.
    real_root_ = testing::real_path(dir_ / "s");
  }

  // The sync and rename events of one probe, after checking its outcome.
  std::vector<std::string> traced(const std::string& probe, const std::vector<std::string>& environment,
                                  const std::string& outcome, const std::vector<std::string>& options = {}) {
    const testing::Trace trace =
        testing::trace_probe(probe, environment, "fsync,fdatasync,renameat2,link,unlink", logs_ / "trace", options);
    EXPECT_EQ(trace.status, 0) << trace.output;
    EXPECT_NE(trace.output.find("probe result: " + outcome + "\n"), std::string::npos) << trace.output;
    // The raw calls are kept so calls_named can count link and unlink.
    calls_ = trace.calls;
    return testing::sync_and_rename_events(trace.calls);
  }

  std::vector<std::string> traced_put(const std::string& content, const std::string& outcome = "stored",
                                      const std::vector<std::string>& options = {},
                                      const std::vector<std::string>& environment = {}) {
    std::vector<std::string> env = {"VERDANOOK_PROBE_STORE=" + dir_ / "s", "VERDANOOK_PROBE_CONTENT=" + content};
    env.insert(env.end(), environment.begin(), environment.end());
    return traced("StoreProbe.DISABLED_Put", env, outcome, options);
  }

  // The traced calls named `name`, such as "link(".
  std::vector<std::string> calls_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& line : calls_) {
      if (line.rfind(name, 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::string fan_out(const std::string& content) const {
    return real_root_ + "/objects/sha256/" + Digest::of_bytes(content).to_hex().substr(0, 2);
  }

  // What the first commit after an open syncs besides its objects: tmp,
  // then objects/sha256 and each directory above it up to "/".
  std::vector<std::string> layout() const {
    // objects is listed explicitly because it lies between objects/sha256 and the root; the loop
    // then adds the root and every parent.
    std::vector<std::string> out = {real_root_ + "/tmp", real_root_ + "/objects/sha256", real_root_ + "/objects"};
    // parent_path gives nullopt above "/", which ends the chain as the header's "up to /"
    // describes.
    for (std::optional<std::string> p = dir_ / "s"; p; p = common::parent_path(*p)) {
      out.push_back(testing::real_path(*p));
    }
    return out;
  }

  static std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  TempDir dir_, logs_;
  std::string real_root_;
  std::vector<std::string> calls_;
};

TEST_F(StoreSyncs, PresentContentSyncsOnlyItsFanOutDirectoryAndTheLayout) {
  auto store = ObjectStore::open(dir_ / "s");
  ASSERT_TRUE(store->put_bytes("present").has_value());
  // The temporary file is dropped unsynced: nothing but the fan-out
  // directory, and the layout once for this open.
  EXPECT_EQ(traced_put("present"), joined({fan_out("present")}, layout()));
}

TEST_F(StoreSyncs, NewContentSyncsTheTemporaryFileBeforeTheMove) {
  // The temporary file, the move, then the new fan-out directory (the
  // object's entry), then the layout, whose sync of objects/sha256 makes the
  // fan-out directory's entry durable.
  const std::vector<std::string> events = traced_put("new");
  ASSERT_FALSE(events.empty());
  // The first event is the sync of the temporary file, whose name has a random suffix, so only its
  // prefix is compared.
  EXPECT_EQ(events[0].rfind(real_root_ + "/tmp/.tmp", 0), 0u) << events[0];
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            joined({"renameat2", fan_out("new")}, layout()));
}

TEST_F(StoreSyncs, NewContentInAKnownFanOutDirectorySyncsOnlyTheFileAndItsDirectory) {
  // A second content whose digest starts with the same byte as the first.
  const std::string first = "first";
  std::string second;
  // Tries candidates until one's digest shares the first byte; each try matches with probability 1
  // in 256.
  for (int i = 0; second.empty(); ++i) {
    const std::string candidate = "second " + std::to_string(i);
    if (Digest::of_bytes(candidate).bytes()[0] == Digest::of_bytes(first).bytes()[0]) second = candidate;
  }
  // The probe stores the first content through the same open, so the
  // layout is durable by then and the fan-out directory's entry with it:
  // only the new entry needs a sync.
  const std::vector<std::string> events = traced_put(second, "stored", {}, {"VERDANOOK_PROBE_BEFORE=" + first});
  // Three events: the file, the rename and its fan-out directory; the layout and the fan-out entry
  // were made durable by the earlier put.
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].rfind(real_root_ + "/tmp/.tmp", 0), 0u) << events[0];
  EXPECT_EQ(events[1], "renameat2");
  EXPECT_EQ(events[2], fan_out(second));
}

TEST_F(StoreSyncs, NewFanOutDirectoryAfterTheLayoutSyncsObjectsSha256) {
  std::string second;
  for (int i = 0; second.empty(); ++i) {
    const std::string candidate = "other " + std::to_string(i);
    // A differing first byte forces a new fan-out directory after the layout is durable, so
    // objects/sha256 must be synced for its entry.
    if (Digest::of_bytes(candidate).bytes()[0] != Digest::of_bytes("first").bytes()[0]) second = candidate;
  }
  const std::vector<std::string> events = traced_put(second, "stored", {}, {"VERDANOOK_PROBE_BEFORE=first"});
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{"renameat2", fan_out(second), real_root_ + "/objects/sha256"}));
}

TEST_F(StoreSyncs, FanOutDirectoryRemovedUnderAnOpenStoreIsSyncedIntoObjectsSha256Again) {
  // The fan-out directory was known durable when it went; the put that
  // makes it again (after the move into it failed) must make its new entry
  // durable too.
  const std::vector<std::string> events =
      traced_put("removed", "stored", {}, {"VERDANOOK_PROBE_BEFORE=removed", "VERDANOOK_PROBE_REMOVE=1"});
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].rfind(real_root_ + "/tmp/.tmp", 0), 0u) << events[0];
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{"renameat2", "renameat2", fan_out("removed"), real_root_ + "/objects/sha256"}));
  EXPECT_EQ(read_file(dir_ / ("s/objects/sha256/" + Digest::of_bytes("removed").to_hex().insert(2, "/"))), "removed");
}

TEST_F(StoreSyncs, OpeningAndReadingSyncNothing) {
  auto store = ObjectStore::open(dir_ / "s");
  ASSERT_TRUE(store->put_bytes("present").has_value());
  struct Case {
    const char* name;
    std::string root;
    std::string content;
    std::string outcome;
  } cases[] = {
      {"existing store", dir_ / "s", "present", "read"},
      {"store made by the open", dir_ / "fresh/store", "absent",
       "object " + Digest::of_bytes("absent").to_hex() + " is missing from the store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening an existing store and opening one the probe creates both issue no sync, and the read
    // itself syncs nothing.
    EXPECT_EQ(traced("StoreProbe.DISABLED_OpenAndRead",
                     {"VERDANOOK_PROBE_STORE=" + c.root, "VERDANOOK_PROBE_CONTENT=" + c.content}, c.outcome),
              std::vector<std::string>{});
  }
  // The probe's open created the fresh layout even though it synced none of it.
  EXPECT_TRUE(testing::exists(dir_ / "fresh/store/objects/sha256"));
  EXPECT_TRUE(testing::exists(dir_ / "fresh/store/tmp"));
}

TEST_F(StoreSyncs, FileSystemWithoutNoReplaceRenameFallsBackToALink) {
  // EINVAL is how a file system says it lacks the no-replace flag.
  const std::vector<std::string> events = traced_put("linked", "stored", {"-e", "inject=renameat2:error=EINVAL"});
  const std::vector<std::string> expected = joined({fan_out("linked")}, layout());
  ASSERT_GE(events.size(), expected.size());
  // Only the tail is compared: the fan-out directory and then the layout, after whatever the
  // fallback did first.
  EXPECT_EQ(std::vector<std::string>(events.end() - static_cast<std::ptrdiff_t>(expected.size()), events.end()),
            expected);
  ASSERT_EQ(calls_named("link(").size(), 1u);
  ASSERT_EQ(calls_named("unlink(").size(), 1u);
  // The only unlink removes the temporary name, leaving the linked object in place.
  EXPECT_NE(calls_named("unlink(")[0].find("/tmp/.tmp"), std::string::npos) << calls_named("unlink(")[0];

  auto store = ObjectStore::open(dir_ / "s");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(read_file(store->object_path(Digest::of_bytes("linked"))), "linked");
  EXPECT_TRUE(list_dir(store->temporary_root()).empty());
}

TEST_F(StoreSyncs, LostRaceVerifiesTheWinnersObject) {
  // The move reports that the object appeared meanwhile, but nothing is
  // there: the check of the winner's object fails and nothing is left behind.
  const Digest d = Digest::of_bytes("raced");
  // The injected EEXIST makes the store treat the object as another writer's; verifying it finds
  // nothing and the put fails with MissingObject.
  traced_put("raced", "object " + d.to_hex() + " is missing from the store", {"-e", "inject=renameat2:error=EEXIST"});
  auto store = ObjectStore::open(dir_ / "s");
  ASSERT_TRUE(store.has_value());
  // The losing put removed its temporary file and stored nothing.
  EXPECT_TRUE(list_objects(*store).empty());
  EXPECT_TRUE(list_dir(store->temporary_root()).empty());
}

}  // namespace
}  // namespace verdanook::core
