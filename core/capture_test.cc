#include "core/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "core/syscall_trace_test_support.h"
#include "tests/support/testing.h"

namespace verdanook::core {
namespace {

using common::UniqueFd;
using testing::TempDir;

// ---- building trees through descriptors (the deep part is longer than
// PATH_MAX, so plain paths cannot reach it) ----

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

UniqueFd make_dir_at(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0) fail("mkdirat " + name);
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail("openat " + name);
  return fd;
}

void write_at(int dir, const std::string& name, std::string_view content, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) fail("create " + name);
  if (!content.empty() && ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fail("write " + name);
  }
  if (::fchmod(fd.get(), mode) != 0) fail("fchmod " + name);
}

void symlink_at(int dir, const std::string& target, const std::string& name) {
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) fail("symlinkat " + name);
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Sets the umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

std::optional<mode_t> mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) { return mode_of(path).has_value(); }

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

bool has_temporary(const std::string& dir) {
  for (const std::string& name : names_in(dir)) {
    if (name.rfind(".tmp", 0) == 0) return true;
  }
  return false;
}

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

constexpr int kDeepLevels = 200;

// A tree with everything capture and restore must carry: read-only and
// unreadable modes, empty files, a hard link pair, links to siblings and into
// and out of subdirectories, awkward names, a chain 200 directories deep whose
// path is longer than PATH_MAX, and a seeded random part.
void build_tree(const std::string& root, uint32_t seed, bool with_unreadable) {
  if (::mkdir(root.c_str(), 0755) != 0) fail("mkdir " + root);
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) fail("open " + root);
  const int t = top.get();

  write_at(t, "empty", "", 0644);
  write_at(t, "data", "hello\n", 0644);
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
  if (with_unreadable) write_at(t, "secret", "nobody may read this", 0000);

  for (const char* name : {"with blank", "new\nline", "quote\"d", "single'quote", "back\\slash", "tab\tname",
                           "ctl\x01" "byte", "del\x7f", "ünïcødé", "日本語", "emoji-😀", "combining-e\xcc\x81"}) {
    write_at(t, name, name, 0644);
  }

  {
    UniqueFd level = make_dir_at(t, "deep");
    for (int i = 0; i < kDeepLevels; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "level-%03d-xxxxxxxxxxxxxxxxxxxx", i);
      level = make_dir_at(level.get(), name);
    }
    write_at(level.get(), "bottom", "deep down", 0600);
    symlink_at(level.get(), "bottom", "bottom-link");
  }

  // The random part: directories, files and links below "random", with
  // directory modes applied deepest first once everything is in place.
  std::mt19937 rng(seed);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static constexpr mode_t kFileModes[] = {0644, 0600, 0444, 0700, 0640, 0755};
  static constexpr mode_t kDirModes[] = {0755, 0700, 0555, 0750, 0500};
  static const std::vector<std::string> kNames = {"x", "y z", "ß", "node_modules", "target", "a.b", "-", "é\n"};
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
    switch (pick(3)) {
      case 0:
        make_dir_at(dir.get(), name);
        dirs.push_back(parent + "/" + name);
        children.emplace_back();
        dir_modes.emplace_back(parent + "/" + name, kDirModes[pick(std::size(kDirModes))]);
        break;
      case 1: {
        std::string content(pick(3) == 0 ? 0 : pick(70000), '\0');
        for (char& c : content) c = static_cast<char>(rng());
        write_at(dir.get(), name, content, kFileModes[pick(std::size(kFileModes))]);
        break;
      }
      default:
        // A link to something already in the same directory, or to the
        // directory itself: never to another link, so no chain can escape.
        symlink_at(dir.get(), children[parent_index].empty() ? "." : children[parent_index][pick(children[parent_index].size())],
                   name);
        continue;
    }
    children[parent_index].push_back(name);
  }
  for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it) {
    if (::fchmodat(t, it->first.c_str(), it->second, 0) != 0) fail("chmod " + it->first);
  }
  if (::fchmodat(t, "ro/inner", 0555, 0) != 0 || ::fchmodat(t, "ro", 0555, 0) != 0) fail("chmod ro");
}

// Captures `tree`, restores it, captures the restored tree and compares.
// Returns "" on success, otherwise what went wrong. Runs as root and as
// nobody, so it reports instead of asserting.
std::string round_trip(const std::string& base, bool with_unreadable, std::string* digest_out = nullptr) {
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
  if (*d1 != *d2) {
    for (size_t i = 0; i < std::min(first->entries.size(), second->entries.size()); ++i) {
      if (!(first->entries[i] == second->entries[i])) return "entries differ at " + first->entries[i].path;
    }
    return "entry counts differ";
  }
  if (digest_out) *digest_out = d1->to_hex();

  size_t deep = 0;
  for (const TreeEntry& e : first->entries) deep = std::max<size_t>(deep, e.path.size());
  if (deep <= 4096) return "the deep chain is not longer than PATH_MAX";

  // Spot checks straight from the file system, not through capture.
  const struct {
    std::string path;
    mode_t mode;
  } modes[] = {{"", 0777 & ~current_umask()}, {"ro", 0555}, {"ro/inner", 0555}, {"ro/file", 0444},
               {"ro/exec", 0700}, {"empty", 0644}};
  for (const auto& m : modes) {
    const std::string p = m.path.empty() ? restored : restored + "/" + m.path;
    if (mode_of(p) != m.mode) return "mode of " + p;
  }
  if (with_unreadable && mode_of(restored + "/secret") != 0000) return "mode of secret";
  if (link_target(restored + "/to-sibling") != "data" || link_target(restored + "/sub/up") != "../data") {
    return "link targets";
  }
  struct stat st;
  if (::lstat((restored + "/data-hardlink").c_str(), &st) != 0 || st.st_nlink != 1 ||
      testing::read_file(restored + "/data-hardlink") != "hello\n") {
    return "hard link pair";
  }
  return "";
}

// ---- capture ----

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<ObjectStore> opened = ObjectStore::open(dir / "store");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
    ASSERT_EQ(::mkdir(root().c_str(), 0755), 0);
  }
  std::string root() const { return dir / "root"; }
  std::vector<std::string> paths(const TreeSnapshot& s) const {
    std::vector<std::string> out;
    for (const TreeEntry& e : s.entries) out.push_back(e.path);
    return out;
  }

  TempDir dir;
  std::optional<ObjectStore> store;
};

TEST_F(CaptureTest, RoundTripMatchesPythonReference) {
  std::string digest;
  EXPECT_EQ(round_trip(dir.path(), true, &digest), "");
  const testing::CommandResult oracle =
      testing::run_command({"python3", testing::source_dir() + "/tests/reference_capture.py", dir / "tree"});
  ASSERT_EQ(oracle.status, 0) << oracle.output;
  EXPECT_EQ(oracle.output, digest + "\n");
}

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
  Result<TreeSnapshot> empty = snapshotter.capture(root());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->excluded_paths.empty());

  testing::make_dirs(root() + "/a/b");
  testing::write_file(root() + "/a-b", "");
  Result<TreeSnapshot> s = snapshotter.capture(root());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(paths(*s), (std::vector<std::string>{"a", "a-b", "a/b"}));
}

struct CaptureFailure {
  const char* name;
  std::function<void(const std::string& root)> setup;
  Error::Kind kind;
  std::string text;
  std::string target;
};

TEST_F(CaptureTest, FailureTable) {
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

  ASSERT_EQ(::symlink(root().c_str(), (dir / "link").c_str()), 0);
  Result<TreeSnapshot> linked = snapshotter.capture(dir / "link");
  ASSERT_FALSE(linked);
  ASSERT_EQ(linked.error().kind(), Error::Kind::Io) << linked.error().message();
  EXPECT_EQ(linked.error().io_cause()->code, ELOOP);

  Result<TreeSnapshot> missing = snapshotter.capture(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "filesystem operation failed: " + common::os_error_text(ENOENT));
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

  Result<TreeSnapshot> standard = Snapshotter::create(*store).capture(root());
  ASSERT_TRUE(standard) << standard.error().message();
  EXPECT_EQ(paths(*standard), (std::vector<std::string>{".venv", "a", "build", "target", "x", "x/build"}));
  EXPECT_EQ(standard->excluded_paths, (std::vector<std::string>{"a/node_modules", "node_modules", "x/__pycache__"}));

  Result<TreeSnapshot> everything = Snapshotter(*store, CapturePolicy{}).capture(root());
  ASSERT_TRUE(everything) << everything.error().message();
  EXPECT_EQ(everything->entries.size(), 11u);
  EXPECT_TRUE(everything->excluded_paths.empty());

  CapturePolicy root_only;
  root_only.root_only = {"build"};
  Result<TreeSnapshot> top = Snapshotter(*store, root_only).capture(root());
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->excluded_paths, (std::vector<std::string>{"build"}));
  EXPECT_EQ(top->entries.size(), 10u);
}

// ---- restore ----

struct Item {
  std::string path;
  uint32_t mode;
  char kind;  // 'd' directory, 'f' file, 'm' file whose object is missing, 'l' link
  std::string data;  // content or link target
};

// The snapshot of `items`, with the contents of 'f' items put into `store`.
TreeSnapshot snapshot_of(const ObjectStore& store, const std::vector<Item>& items) {
  TreeSnapshot s;
  for (const Item& item : items) {
    switch (item.kind) {
      case 'd':
        s.entries.push_back(TreeEntry{item.path, item.mode, DirectoryKind{}});
        break;
      case 'l':
        s.entries.push_back(TreeEntry{item.path, item.mode, SymlinkKind{item.data}});
        break;
      default: {
        Digest d = Digest::of_bytes(item.data);
        if (item.kind == 'f') {
          Result<Digest> stored = store.put_bytes(item.data);
          if (!stored) throw std::runtime_error(stored.error().message());
          d = *stored;
        }
        s.entries.push_back(TreeEntry{item.path, item.mode, FileKind{d, item.data.size()}});
      }
    }
  }
  return s;
}

class RestoreTest : public CaptureTest {
 protected:
  TreeSnapshot snapshot_of(const std::vector<Item>& items) { return core::snapshot_of(*store, items); }
};

TEST_F(RestoreTest, ExistingDestinationIsRefusedAndLeftAlone) {
  const TreeSnapshot s = snapshot_of({{"f", 0644, 'f', "new"}});
  testing::write_file(dir / "file", "old");
  testing::make_dirs(dir / "empty-dir");
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  for (const char* name : {"file", "empty-dir", "dangling"}) {
    SCOPED_TRACE(name);
    const std::string p = dir / name;
    Result<void> r = Snapshotter::create(*store).restore(s, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid tree snapshot: \"restore destination already exists: " + p + "\"");
  }
  EXPECT_EQ(testing::read_file(dir / "file"), "old");
  EXPECT_TRUE(names_in(dir / "empty-dir").empty());
  EXPECT_EQ(link_target(dir / "dangling"), "nowhere");
  EXPECT_FALSE(has_temporary(dir.path()));
}

TEST_F(RestoreTest, FailuresLeaveNoDestinationAndNoTemporaryDirectory) {
  const struct {
    const char* name;
    std::vector<Item> items;
    Error::Kind kind;
  } cases[] = {
      {"missing object",
       {{"d", 0555, 'd', ""}, {"d/a", 0644, 'f', "stored"}, {"d/b", 0644, 'm', "never stored"}},
       Error::Kind::MissingObject},
      // Two spellings of one path must not let the second file replace the first.
      {"two files at one path", {{"x", 0755, 'd', ""}, {"x//y", 0644, 'f', "1"}, {"x/y", 0644, 'f', "2"}}, Error::Kind::Io},
      {"file and link at one path",
       {{"x", 0755, 'd', ""}, {"x//y", 0644, 'f', "1"}, {"x/y", 0777, 'l', "target"}},
       Error::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TreeSnapshot s = snapshot_of(c.items);
    ASSERT_TRUE(s.validate()) << s.validate().error().message();
    const std::string dest = dir / "out/dest";
    Result<void> r = Snapshotter::create(*store).restore(s, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (c.kind == Error::Kind::Io) {
      EXPECT_EQ(r.error().io_cause()->code, EEXIST);
    }
    EXPECT_FALSE(exists(dest));
    EXPECT_TRUE(names_in(dir / "out").empty());
  }
}

struct ModesContext {
  std::string base;
  std::string dest;
};

// Restores a tree of awkward modes with a store of the caller's own.
bool restore_modes(void* context) {
  const auto& c = *static_cast<const ModesContext*>(context);
  Result<ObjectStore> store = ObjectStore::open(c.base + "/" + std::to_string(::geteuid()) + "-store");
  if (!store) return false;
  const TreeSnapshot s = snapshot_of(*store, {{"locked", 0000, 'd', ""},
                                              {"locked/file", 0400, 'f', "l"},
                                              {"locked/inner", 0555, 'd', ""},
                                              {"none", 0000, 'f', "0"},
                                              {"ro", 0555, 'd', ""},
                                              {"ro/file", 0444, 'f', "ro"},
                                              {"ro/sub", 0000, 'd', ""},
                                              {"setuid", 04755, 'f', "s"},
                                              {"sticky", 01777, 'd', ""},
                                              {"sticky/link", 0777, 'l', "../setuid"}});
  Result<void> r = Snapshotter::create(*store).restore(s, c.dest);
  if (!r) std::fprintf(stderr, "restore: %s\n", r.error().message().c_str());
  return r.has_value();
}

TEST_F(RestoreTest, ModesAreExactAndNeverCarrySpecialBits) {
  const UmaskScope umask(027);
  // As the owner, a directory made 0000 before its children are finished
  // would lock the restore out; root would not notice.
  ModesContext as_self{dir.path(), dir / "self"}, as_nobody{dir.path(), dir / "nobody"};
  ASSERT_TRUE(restore_modes(&as_self));
  if (testing::is_root()) {
    ASSERT_EQ(testing::run_as_nobody(restore_modes, &as_nobody), 0);
  }
  for (const ModesContext* c : {&as_self, &as_nobody}) {
    if (c == &as_nobody && !testing::is_root()) continue;
    const std::string& dest = c->dest;
    SCOPED_TRACE(dest);
    EXPECT_EQ(mode_of(dest), 0750u);
    EXPECT_EQ(mode_of(dest + "/locked"), 0000u);
    EXPECT_EQ(mode_of(dest + "/locked/inner"), 0555u);
    EXPECT_EQ(mode_of(dest + "/locked/file"), 0400u);
    EXPECT_EQ(mode_of(dest + "/none"), 0000u);
    EXPECT_EQ(mode_of(dest + "/ro"), 0555u);
    EXPECT_EQ(mode_of(dest + "/ro/file"), 0444u);
    EXPECT_EQ(mode_of(dest + "/ro/sub"), 0000u);
    EXPECT_EQ(mode_of(dest + "/setuid"), 0755u);
    EXPECT_EQ(mode_of(dest + "/sticky"), 0777u);
    EXPECT_EQ(link_target(dest + "/sticky/link"), "../setuid");
    EXPECT_EQ(testing::read_file(dest + "/ro/file"), "ro");
  }
}

TEST_F(RestoreTest, CreatesMissingParents) {
  const TreeSnapshot s = snapshot_of({{"f", 0600, 'f', "content"}});
  const std::string dest = dir / "p/q/r/dest";
  Result<void> r = Snapshotter::create(*store).restore(s, dest);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::read_file(dest + "/f"), "content");
  EXPECT_EQ(names_in(dir / "p/q/r"), (std::vector<std::string>{"dest"}));

  // A destination without a parent lands in the current directory.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Result<void> relative = Snapshotter::create(*store).restore(s, "here");
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(testing::read_file(dir / "here/f"), "content");
}

TEST_F(RestoreTest, DestinationAppearingMeanwhileIsDestinationExists) {
  // "new/.." is free when the restore starts, and creating its parent makes
  // it exist before the final move.
  const TreeSnapshot s = snapshot_of({{"f", 0600, 'f', "content"}});
  const std::string dest = dir / "new/..";
  Result<void> r = Snapshotter::create(*store).restore(s, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::DestinationExists) << r.error().message();
  EXPECT_EQ(r.error().text(), dest);
  EXPECT_TRUE(names_in(dir / "new").empty());
}

// Run only under strace by the test below.
TEST_F(RestoreTest, DISABLED_SyncProbe) {
  const char* dest = std::getenv("VERDANOOK_PROBE_DEST");
  if (!dest) GTEST_SKIP();
  const TreeSnapshot s = snapshot_of({{"d", 0755, 'd', ""}, {"d/f", 0644, 'f', "x"}, {"l", 0777, 'l', "d"}});
  trace_support::probe_marker();
  Result<void> r = Snapshotter::create(*store).restore(s, dest);
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(RestoreTest, SyncsTheTreeBeforeTheMoveAndTheParentAfter) {
  if (!trace_support::strace_usable()) GTEST_SKIP() << "strace is missing or may not trace here";
  testing::make_dirs(dir / "parent");
  const std::string parent = trace_support::real_path(dir / "parent");
  const trace_support::Trace trace = trace_support::trace_probe(
      "RestoreTest.DISABLED_SyncProbe", {"VERDANOOK_PROBE_DEST=" + parent + "/dest"}, "fsync,renameat2",
      dir / "trace.log");
  ASSERT_EQ(trace.status, 0) << trace.output;
  const std::vector<std::string> events = trace_support::sync_and_rename_events(trace.calls);
  const auto position = [&](const std::function<bool(const std::string&)>& matches) {
    const auto it = std::find_if(events.begin(), events.end(), matches);
    return it == events.end() ? -1 : static_cast<int>(it - events.begin());
  };
  const std::string temporary = parent + "/.tmp";
  const auto in_temporary = [&](const std::string& e, const std::string& suffix) {
    return e.rfind(temporary, 0) == 0 && e.size() == temporary.size() + 6 + suffix.size() &&
           e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  const int file = position([&](const std::string& e) { return in_temporary(e, "/d/f"); });
  const int directory = position([&](const std::string& e) { return in_temporary(e, "/d"); });
  const int root = position([&](const std::string& e) { return in_temporary(e, ""); });
  const int rename = position([](const std::string& e) { return e == "renameat2"; });
  ::testing::Message shown;
  for (const std::string& e : events) shown << e << "\n";
  EXPECT_GE(file, 0) << shown;
  EXPECT_LT(file, directory) << shown;
  EXPECT_LT(directory, root) << shown;
  EXPECT_LT(root, rename) << shown;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), parent) << shown;
  EXPECT_EQ(static_cast<int>(events.size()) - 2, rename) << shown;
}

// As nobody, a restore whose last pass fails after it made directories
// read-only (0555, 0000) must still remove everything it made. Pass 3 runs
// in reverse order: "x/y" becomes 0000 before "x//y/z", which names a
// directory below the same "x/y", is reached.
bool failing_restore_cleans_up(void* context) {
  const std::string& base = *static_cast<const std::string*>(context);
  Result<ObjectStore> store = ObjectStore::open(base + "/own-store");
  if (!store) return false;
  TreeSnapshot s;
  Result<Digest> content = store->put_bytes("g");
  if (!content) return false;
  s.entries = {{"x", 0755, DirectoryKind{}},   {"x//y", 0755, DirectoryKind{}},
               {"x//y/z", 0555, DirectoryKind{}}, {"x/y", 0000, DirectoryKind{}},
               {"x/y/f", 0444, FileKind{*content, 1}}, {"x/y/w", 0555, DirectoryKind{}},
               {"x/y/w/g", 0444, FileKind{*content, 1}}};
  Result<void> r = Snapshotter::create(*store).restore(s, base + "/out/dest");
  if (r || r.error().kind() != Error::Kind::Io || r.error().io_cause()->code != EACCES) {
    std::fprintf(stderr, "restore: %s\n", r ? "succeeded" : r.error().message().c_str());
    return false;
  }
  if (!names_in(base + "/out").empty()) {
    std::fprintf(stderr, "left behind in out: %s\n", names_in(base + "/out").front().c_str());
    return false;
  }
  return true;
}

TEST_F(RestoreTest, FailedRestoreRemovesReadOnlyDirectoriesAsUnprivilegedUser) {
  std::string base = dir.path();
  const int status = testing::is_root() ? testing::run_as_nobody(failing_restore_cleans_up, &base)
                                        : (failing_restore_cleans_up(&base) ? 0 : 1);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace verdanook::core
