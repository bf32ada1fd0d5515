/*
 * Tests capture, alone and in a round trip through restore. build_tree makes a varied tree on
 * disk. round_trip captures that tree, restores it into a directory that does not exist yet,
 * captures the restored copy and compares the two digests. It then checks modes, link targets and
 * the hard link pair straight from the file system. The round trip runs as the current user, or as
 * nobody when the tests run as root, and its digest is also checked against a Python reference
 * script. The remaining tests cover the byte order of entries, a table of capture failures, root
 * handling by path and by descriptor, and exclusion policies.
 */
#include "core/capture.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "core/capture_test_support.h"

namespace verdanook::core {
namespace {

using namespace capture_testing;

// Each level name is 30 bytes plus a slash, so 200 levels give a path of about 6200 bytes, well
// past the 4096 that round_trip checks for.
constexpr int kDeepLevels = 200;

// A tree with everything capture and restore must carry: read-only and
// unreadable modes, empty files, a hard link pair, links to siblings and into
// and out of subdirectories, awkward names, a chain 200 directories deep whose
// path is longer than PATH_MAX, and a seeded random part.
void build_tree(const std::string& root, uint32_t seed, bool with_unreadable) {
  // The root must not exist yet: a second build into the same place fails here.
  if (::mkdir(root.c_str(), 0755) != 0) fail("mkdir " + root);
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) fail("open " + root);
  // Everything below is made relative to this descriptor or to descriptors opened from it. The
  // deep chain could not be reached by its full path.
  const int t = top.get();

  write_at(t, "empty", "", 0644);
  write_at(t, "data", "hello\n", 0644);
  // data and data-hardlink share one inode. round_trip expects them to come back as two separate
  // files with the same content.
  if (::linkat(t, "data", t, "data-hardlink", 0) != 0) fail("linkat");
  write_at(t, "a-b", "dash", 0640);
  {
    UniqueFd a = make_dir_at(t, "a");
    write_at(a.get(), "b", "slash", 0600);
  }
  {
    UniqueFd sub = make_dir_at(t, "sub");
    write_at(sub.get(), "file", "in sub", 0700);
    symlink_at(sub.get(), "../data", "up");
    symlink_at(sub.get(), ".", "self");
  }
  symlink_at(t, "data", "to-sibling");
  symlink_at(t, "sub/file", "into-sub");
  symlink_at(t, "sub", "to-dir");
  symlink_at(t, "nowhere", "dangling");
  {
    UniqueFd ro = make_dir_at(t, "ro");
    write_at(ro.get(), "file", "read only", 0444);
    write_at(ro.get(), "exec", "#!/bin/sh\n", 0700);
    UniqueFd inner = make_dir_at(ro.get(), "inner");
    write_at(inner.get(), "x", "", 0444);
  }
  // Left out for nobody, which could not read it back for the second capture.
  if (with_unreadable) write_at(t, "secret", "nobody may read this", 0000);

  // "ctl\x01" and "byte" are separate literals so the escape stops at 01. Written as one literal,
  // the hex escape would also take the following "b".
  for (const char* name : {"with blank", "new\nline", "quote\"d", "single'quote", "back\\slash", "tab\tname",
                           "ctl\x01"
                           "byte",
                           "del\x7f", "ünïcødé", "日本語", "emoji-😀", "combining-e\xcc\x81"}) {
    // Each file holds its own name as content.
    write_at(t, name, name, 0644);
  }

  {
    UniqueFd level = make_dir_at(t, "deep");
    for (int i = 0; i < kDeepLevels; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "level-%03d-xxxxxxxxxxxxxxxxxxxx", i);
      // The loop descends one descriptor at a time, so no call ever gets a path longer than one
      // level name.
      level = make_dir_at(level.get(), name);
    }
    write_at(level.get(), "bottom", "deep down", 0600);
    symlink_at(level.get(), "bottom", "bottom-link");
  }

  // The random part: directories, files and links below "random", with
  // directory modes applied deepest first once everything is in place.
  std::mt19937 rng(seed);
  // The mt19937 sequence is fixed by the seed, so a given seed always builds the same random part.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static constexpr mode_t kFileModes[] = {0644, 0600, 0444, 0700, 0640, 0755};
  static constexpr mode_t kDirModes[] = {0755, 0700, 0555, 0750, 0500};
  static const std::vector<std::string> kNames = {"x", "y z", "ß", "node_modules", "target", "a.b", "-", "é\n"};
  // dirs and children run in parallel: children[i] holds the names made inside dirs[i]. Slot 0 is
  // for "random" itself.
  std::vector<std::string> dirs = {"random"};
  std::vector<std::pair<std::string, mode_t>> dir_modes;
  if (::mkdirat(t, "random", 0755) != 0) fail("mkdirat random");
  std::vector<std::vector<std::string>> children(1);
  for (int i = 0; i < 60; ++i) {
    const size_t parent_index = pick(dirs.size());
    const std::string parent = dirs[parent_index];
    const std::string name = kNames[pick(kNames.size())] + std::to_string(i);
    UniqueFd dir(::openat(t, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) fail("openat " + parent);
    // 0 makes a directory, 1 makes a file, and anything else makes a link.
    switch (pick(3)) {
      case 0:
        make_dir_at(dir.get(), name);
        dirs.push_back(parent + "/" + name);
        children.emplace_back();
        // The mode is only recorded here. It is applied after every child exists, because modes
        // such as 0555 or 0500 remove write permission.
        dir_modes.emplace_back(parent + "/" + name, kDirModes[pick(std::size(kDirModes))]);
        break;
      case 1: {
        // About one file in three is empty. The others hold up to 69999 random bytes.
        std::string content(pick(3) == 0 ? 0 : pick(70000), '\0');
        for (char& c : content) c = static_cast<char>(rng());
        write_at(dir.get(), name, content, kFileModes[pick(std::size(kFileModes))]);
        break;
      }
      default:
        // A link to something already in the same directory, or to the
        // directory itself: never to another link, so no chain can escape.
        symlink_at(dir.get(),
                   children[parent_index].empty() ? "." : children[parent_index][pick(children[parent_index].size())],
                   name);
        // continue skips the push below, so links never enter children and a link never points at
        // another link.
        continue;
    }
    children[parent_index].push_back(name);
  }
  // A directory is always recorded after its parent, so the reverse walk reaches each directory
  // before the one holding it.
  for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it) {
    if (::fchmodat(t, it->first.c_str(), it->second, 0) != 0) fail("chmod " + it->first);
  }
  // ro becomes read-only only after its files and inner directory are written.
  if (::fchmodat(t, "ro/inner", 0555, 0) != 0 || ::fchmodat(t, "ro", 0555, 0) != 0) fail("chmod ro");
}

// Captures `tree`, restores it, captures the restored tree and compares.
// Returns "" on success, otherwise what went wrong. Runs as root and as
// nobody, so it reports instead of asserting.
std::string round_trip(const std::string& base, bool with_unreadable, std::string* digest_out = nullptr) {
  // The "restored" parent does not exist, so restore must also create the missing parent.
  const std::string tree = base + "/tree", restored = base + "/restored/here";
  build_tree(tree, 20240611, with_unreadable);
  Result<ObjectStore> store = ObjectStore::open(base + "/own-store");
  if (!store) return "store: " + store.error().message();
  const Snapshotter snapshotter(*store, CapturePolicy{});
  Result<TreeSnapshot> first = snapshotter.capture(tree);
  if (!first) return "capture: " + first.error().message();
  if (Result<void> r = snapshotter.restore(*first, restored); !r) return "restore: " + r.error().message();
  Result<TreeSnapshot> second = snapshotter.capture(restored);
  if (!second) return "second capture: " + second.error().message();
  const Result<Digest> d1 = first->digest(), d2 = second->digest();
  if (!d1 || !d2) return "digest failed";
  // On a mismatch the first differing entry is named. If one list is a prefix of the other, only
  // the counts are reported.
  if (*d1 != *d2) {
    for (size_t i = 0; i < std::min(first->entries.size(), second->entries.size()); ++i) {
      if (!(first->entries[i] == second->entries[i])) return "entries differ at " + first->entries[i].path;
    }
    return "entry counts differ";
  }
  if (digest_out) *digest_out = d1->to_hex();

  // This proves the captured chain really crosses PATH_MAX, so the check cannot pass because the
  // deep part was cut short.
  size_t deep = 0;
  for (const TreeEntry& e : first->entries) deep = std::max<size_t>(deep, e.path.size());
  if (deep <= 4096) return "the deep chain is not longer than PATH_MAX";

  // Spot checks straight from the file system, not through capture.
  const struct {
    std::string path;
    mode_t mode;
  } modes[] = {{"", 0777 & ~current_umask()},
               {"ro", 0555},
               {"ro/inner", 0555},
               {"ro/file", 0444},
               {"ro/exec", 0700},
               {"empty", 0644}};
  // The restore root has no entry in the snapshot and is made under the umask. With umask 022 it
  // is expected as 0755.
  for (const auto& m : modes) {
    const std::string p = m.path.empty() ? restored : restored + "/" + m.path;
    if (mode_of(p) != m.mode) return "mode of " + p;
  }
  if (with_unreadable && mode_of(restored + "/secret") != 0000) return "mode of secret";
  if (link_target(restored + "/to-sibling") != "data" || link_target(restored + "/sub/up") != "../data") {
    return "link targets";
  }
  struct stat st;
  // One link each, so the hard link pair was restored as two files, and the second one still reads
  // "hello\n".
  if (::lstat((restored + "/data-hardlink").c_str(), &st) != 0 || st.st_nlink != 1 ||
      testing::read_file(restored + "/data-hardlink") != "hello\n") {
    return "hard link pair";
  }
  return "";
}

// ---- capture ----

class CaptureTest : public StoreTest {
 protected:
  // Only the entry paths, in snapshot order, for compact comparisons.
  std::vector<std::string> paths(const TreeSnapshot& s) const {
    std::vector<std::string> out;
    for (const TreeEntry& e : s.entries) out.push_back(e.path);
    return out;
  }
};

// The hex digest of the first capture must equal what the script prints for the same "tree"
// directory, followed by a newline.
TEST_F(CaptureTest, RoundTripMatchesPythonReference) {
  std::string digest;
  EXPECT_EQ(round_trip(dir.path(), true, &digest), "");
  const testing::CommandResult oracle =
      testing::run_command({"python3", testing::source_dir() + "/tests/reference_capture.py", dir / "tree"});
  ASSERT_EQ(oracle.status, 0) << oracle.output;
  EXPECT_EQ(oracle.output, digest + "\n");
}

// The context arrives as void* so the same function can be handed to run_as_nobody.
bool round_trip_as_nobody(void* context) {
  const std::string& base = *static_cast<const std::string*>(context);
  // Nobody cannot read a 0000 file back, so that one is left out here.
  const std::string problem = round_trip(base, false);
  if (!problem.empty()) {
    std::fprintf(stderr, "round trip as nobody: %s\n", problem.c_str());
    return false;
  }
  // An unreadable file fails the capture with the system's error.
  ::chmod((base + "/tree/data").c_str(), 0000);
  Result<ObjectStore> store = ObjectStore::open(base + "/own-store");
  Result<TreeSnapshot> denied = Snapshotter(*store, CapturePolicy{}).capture(base + "/tree");
  if (denied || denied.error().kind() != Error::Kind::Io || denied.error().io_cause()->code != EACCES) {
    std::fprintf(stderr, "capture of an unreadable file did not fail with EACCES\n");
    return false;
  }
  return true;
}

TEST_F(CaptureTest, RoundTripAsUnprivilegedUser) {
  std::string base = dir.path();
  const int status =
      testing::is_root() ? testing::run_as_nobody(round_trip_as_nobody, &base) : (round_trip_as_nobody(&base) ? 0 : 1);
  EXPECT_EQ(status, 0);
}

TEST_F(CaptureTest, EntriesSortedByBytes) {
  const Snapshotter snapshotter(*store, CapturePolicy{});
  // The fixture's root starts out empty, which gives no entries and no exclusions.
  Result<TreeSnapshot> empty = snapshotter.capture(root());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->excluded_paths.empty());

  testing::make_dirs(root() + "/a/b");
  testing::write_file(root() + "/a-b", "");
  Result<TreeSnapshot> s = snapshotter.capture(root());
  ASSERT_TRUE(s) << s.error().message();
  // The order is by bytes: '-' (0x2D) sorts before '/' (0x2F), so "a-b" lands between "a" and
  // "a/b".
  EXPECT_EQ(paths(*s), (std::vector<std::string>{"a", "a-b", "a/b"}));
}

// text is the path relative to the root, or, for a bad link target, the target itself. target is
// the link target for UnsafeSymlink and empty otherwise.
struct CaptureFailure {
  const char* name;
  std::function<void(const std::string& root)> setup;
  Error::Kind kind;
  std::string text;
  std::string target;
};

TEST_F(CaptureTest, FailureTable) {
  // Builds a setup that makes a link at path. The strings are captured by value so the closure
  // outlives this call.
  const auto link = [](std::string target, std::string path) {
    return [=](const std::string& r) { ASSERT_EQ(::symlink(target.c_str(), (r + "/" + path).c_str()), 0); };
  };
  const std::vector<CaptureFailure> cases = {
      {"fifo",
       [](const std::string& r) {
         testing::make_dirs(r + "/sub");
         ASSERT_EQ(::mkfifo((r + "/sub/pipe").c_str(), 0644), 0);
       },
       Error::Kind::UnsupportedFileType, "sub/pipe", ""},
      {"socket",
       [](const std::string& r) {
         UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string p = r + "/sock";
         // sun_path must hold the path and its NUL. The socket file stays on disk after the
         // descriptor closes.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       Error::Kind::UnsupportedFileType, "sock", ""},
      {"absolute link", link("/etc/hosts", "l"), Error::Kind::UnsafeSymlink, "l", "/etc/hosts"},
      {"top-level link climbing out", link("../x", "l"), Error::Kind::UnsafeSymlink, "l", "../x"},
      {"nested link climbing out",
       [&](const std::string& r) {
         testing::make_dirs(r + "/d");
         link("../../x", "d/l")(r);
       },
       Error::Kind::UnsafeSymlink, "d/l", "../../x"},
      {"non-UTF-8 name",
       [](const std::string& r) {
         testing::make_dirs(r + "/d");
         testing::write_file(r + "/d/bad\xff", "x");
       },
       Error::Kind::NonUtf8Path, "d/bad\xff", ""},
      {"non-UTF-8 link target", link("t\xff", "l"), Error::Kind::NonUtf8Path, "t\xff", ""},
  };
  for (const CaptureFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from an empty root, so files from earlier cases cannot trigger a
    // later failure.
    testing::remove_tree(root());
    ASSERT_EQ(::mkdir(root().c_str(), 0755), 0);
    c.setup(root());
    Result<TreeSnapshot> s = Snapshotter(*store, CapturePolicy{}).capture(root());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind) << s.error().message();
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(s.error().target(), c.target);
  }
}

TEST_F(CaptureTest, RootMustBeADirectoryAndIsNeverFollowed) {
  const Snapshotter snapshotter = Snapshotter::create(*store);
  testing::write_file(dir / "file", "x");
  Result<TreeSnapshot> file = snapshotter.capture(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "invalid tree snapshot: \"capture root is not a directory: " + dir / "file" + "\"");

  // The link leads to a real directory, but the root is never followed, so the capture fails with
  // ELOOP.
  ASSERT_EQ(::symlink(root().c_str(), (dir / "link").c_str()), 0);
  Result<TreeSnapshot> linked = snapshotter.capture(dir / "link");
  ASSERT_FALSE(linked);
  ASSERT_EQ(linked.error().kind(), Error::Kind::Io) << linked.error().message();
  EXPECT_EQ(linked.error().io_cause()->code, ELOOP);

  Result<TreeSnapshot> missing = snapshotter.capture(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "filesystem operation failed: No such file or directory (os error " +
                                           std::to_string(ENOENT) + ") at path \"" + dir / "missing" + "\"");
}

// capture_at reads the tree its directory descriptor leads to, even after
// an ancestor was renamed and another tree put in its old place; messages
// name the root as `shown`.
TEST_F(CaptureTest, CaptureAtGoesThroughTheDescriptor) {
  testing::make_dirs(dir / "outer/tree");
  testing::write_file(dir / "outer/tree/kept", "the tree opened");
  testing::write_file(dir / "outer/file", "x");
  ASSERT_EQ(::symlink("tree", (dir / "outer/link").c_str()), 0);
  UniqueFd outer(::open((dir / "outer").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(outer);
  // After the rename, the old path holds a decoy tree. A capture through the descriptor must see
  // only "kept" from the moved tree.
  ASSERT_EQ(::rename((dir / "outer").c_str(), (dir / "moved").c_str()), 0);
  testing::make_dirs(dir / "outer/tree/decoy");

  const Snapshotter snapshotter(*store, CapturePolicy{});
  Result<TreeSnapshot> tree = snapshotter.capture_at(outer.get(), "tree", "shown/tree");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(paths(*tree), std::vector<std::string>{"kept"});

  Result<TreeSnapshot> file = snapshotter.capture_at(outer.get(), "file", "shown/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "invalid tree snapshot: \"capture root is not a directory: shown/file\"");
  // Even though "link" points at the directory "tree", the last component is not followed.
  Result<TreeSnapshot> link = snapshotter.capture_at(outer.get(), "link", "shown/link");
  ASSERT_FALSE(link);
  ASSERT_EQ(link.error().kind(), Error::Kind::Io) << link.error().message();
  EXPECT_EQ(link.error().io_cause()->code, ELOOP);
}

TEST_F(CaptureTest, Policies) {
  testing::make_dirs(root() + "/a/node_modules/pkg");
  testing::write_file(root() + "/a/node_modules/pkg/index.js", "x");
  testing::make_dirs(root() + "/node_modules");
  testing::make_dirs(root() + "/x/__pycache__");
  testing::make_dirs(root() + "/build");
  testing::make_dirs(root() + "/x/build");
  testing::write_file(root() + "/target", "a file of an excluded name");
  testing::write_file(root() + "/.venv", "");

  // The standard policy records an excluded directory once, without its contents, at any depth. It
  // keeps "build" and the files named "target" and ".venv".
  Result<TreeSnapshot> standard = Snapshotter::create(*store).capture(root());
  ASSERT_TRUE(standard) << standard.error().message();
  EXPECT_EQ(paths(*standard), (std::vector<std::string>{".venv", "a", "build", "target", "x", "x/build"}));
  EXPECT_EQ(standard->excluded_paths, (std::vector<std::string>{"a/node_modules", "node_modules", "x/__pycache__"}));

  Result<TreeSnapshot> everything = Snapshotter(*store, CapturePolicy{}).capture(root());
  ASSERT_TRUE(everything) << everything.error().message();
  // The 11 entries are four under a/node_modules, plus node_modules, x, x/__pycache__, build,
  // x/build, target and .venv.
  EXPECT_EQ(everything->entries.size(), 11u);
  EXPECT_TRUE(everything->excluded_paths.empty());

  CapturePolicy root_only;
  root_only.root_only = {"build"};
  Result<TreeSnapshot> top = Snapshotter(*store, root_only).capture(root());
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->excluded_paths, (std::vector<std::string>{"build"}));
  // Only the top-level build is dropped, and x/build stays, which gives 11 - 1 = 10 entries.
  EXPECT_EQ(top->entries.size(), 10u);
}

}  // namespace
}  // namespace verdanook::core
