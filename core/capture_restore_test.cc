#include "core/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "common/path_components.h"
#include "core/capture_test_support.h"
#include "tests/support/syscall_trace.h"

namespace verdanook::core {
namespace {

using namespace capture_testing;

struct Item {
  std::string path;
  uint32_t mode;
  char kind;  // 'd' directory, 'f' file, 'm' file whose object is missing, 'l' link
  std::string data;  // content or link target
};

// The snapshot of `items`, with the contents of 'f' items put into `store`
// unless it is null (the caller put them before).
TreeSnapshot snapshot_of(const ObjectStore* store, const std::vector<Item>& items) {
  TreeSnapshot s;
  for (const Item& item : items) {
    switch (item.kind) {
      case 'd': s.entries.push_back(TreeEntry{item.path, item.mode, DirectoryKind{}}); break;
      case 'l': s.entries.push_back(TreeEntry{item.path, item.mode, SymlinkKind{item.data}}); break;
      default: {
        Digest d = Digest::of_bytes(item.data);
        if (item.kind == 'f' && store) {
          Result<Digest> stored = store->put_bytes(item.data);
          if (!stored) throw std::runtime_error(stored.error().message());
          d = *stored;
        }
        s.entries.push_back(TreeEntry{item.path, item.mode, FileKind{d, item.data.size()}});
      }
    }
  }
  return s;
}

// The sync probes' tree: more files than one sync batch holds, in nested
// directories.
std::vector<Item> sync_probe_items() {
  std::vector<Item> items = {{"a", 0755, 'd', ""}, {"a/b", 0555, 'd', ""}};
  const auto add_files = [&](const std::string& dir) {
    for (int i = 0; i < 150; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "f%03d", i);
      items.push_back({dir + "/" + name, 0644, 'f', dir + name});
    }
  };
  add_files("a/b");
  items.push_back({"c", 0700, 'd', ""});
  add_files("c");
  items.push_back({"l", 0777, 'l', "a"});
  items.push_back({"top", 0600, 'f', "top"});
  return items;
}

class RestoreTest : public StoreTest {
 protected:
  TreeSnapshot snapshot_of(const std::vector<Item>& items) { return core::snapshot_of(&*store, items); }

  // The environment of a sync probe restoring to `dest`, with this fixture's
  // store filled beforehand: durable puts under strace would be slow.
  std::vector<std::string> probe_env(const std::string& dest) {
    snapshot_of(sync_probe_items());
    return {"VERDANOOK_PROBE_DEST=" + dest, "VERDANOOK_PROBE_STORE=" + dir / "store"};
  }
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
      {"two files at one path",
       {{"x", 0755, 'd', ""}, {"x//y", 0644, 'f', "1"}, {"x/y", 0644, 'f', "2"}},
       Error::Kind::Io},
      {"file and link at one path",
       {{"x", 0755, 'd', ""}, {"x//y", 0644, 'f', "1"}, {"x/y", 0777, 'l', "target"}},
       Error::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = dir / ("failing " + std::string(c.name));
    testing::make_dirs(parent);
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
  const TreeSnapshot s = snapshot_of(&*store, {{"locked", 0000, 'd', ""},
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

// restore_at builds and renames inside the directory its descriptor leads
// to, even after an ancestor was renamed; it takes one plain name only.
TEST_F(RestoreTest, RestoreAtGoesThroughTheDescriptor) {
  const TreeSnapshot s = snapshot_of({{"f", 0600, 'f', "content"}});
  testing::make_dirs(dir / "outer");
  UniqueFd outer(::open((dir / "outer").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(outer);
  ASSERT_EQ(::rename((dir / "outer").c_str(), (dir / "moved").c_str()), 0);
  testing::make_dirs(dir / "outer");

  const Snapshotter snapshotter = Snapshotter::create(*store);
  Result<void> r = snapshotter.restore_at(s, outer.get(), "dest", "shown/dest");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::read_file(dir / "moved/dest/f"), "content");
  EXPECT_EQ(names_in(dir / "moved"), std::vector<std::string>{"dest"});
  EXPECT_TRUE(names_in(dir / "outer").empty());

  Result<void> again = snapshotter.restore_at(s, outer.get(), "dest", "shown/dest");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid tree snapshot: \"restore destination already exists: shown/dest\"");

  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "x/", "./x", std::string("n\0ul", 4)}) {
    SCOPED_TRACE(name);
    Result<void> bad = snapshotter.restore_at(s, outer.get(), name, name);
    ASSERT_FALSE(bad);
    ASSERT_EQ(bad.error().kind(), Error::Kind::Io) << bad.error().message();
    EXPECT_EQ(bad.error().io_cause()->code, EINVAL);
  }
  EXPECT_EQ(names_in(dir / "moved"), std::vector<std::string>{"dest"});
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

// Run only under strace by the tests below. With VERDANOOK_PROBE_EXPECT_EIO
// set, a sync is made to fail: the restore must report it and leave nothing.
TEST_F(RestoreTest, DISABLED_SyncProbe) {
  const char* dest = std::getenv("VERDANOOK_PROBE_DEST");
  const char* filled_store = std::getenv("VERDANOOK_PROBE_STORE");
  if (!dest || !filled_store) GTEST_SKIP();
  Result<ObjectStore> probe_store = ObjectStore::open(filled_store);
  ASSERT_TRUE(probe_store) << probe_store.error().message();
  const TreeSnapshot s = core::snapshot_of(nullptr, sync_probe_items());
  testing::probe_marker();
  Result<void> r = Snapshotter::create(*probe_store).restore(s, dest);
  if (!std::getenv("VERDANOOK_PROBE_EXPECT_EIO")) {
    ASSERT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), Error::Kind::Io) << r.error().message();
  EXPECT_EQ(r.error().io_cause()->code, EIO) << r.error().message();
  EXPECT_TRUE(names_in(*common::parent_path(dest)).empty());
}

// The path below the restore's temporary root in `parent` that a sync event
// names ("" for the root itself), or nothing for any other path.
std::optional<std::string> below_temporary(const std::string& event, const std::string& parent) {
  const std::string temporary = parent + "/.tmp";
  const size_t root_length = temporary.size() + 6;
  if (event.rfind(temporary, 0) != 0 || event.size() < root_length) return std::nullopt;
  if (event.size() > root_length && event[root_length] != '/') return std::nullopt;
  return event.substr(root_length);
}

// The fsync calls in a trace log before the probe's marker: the probe's
// set-up, which injections counted from the start must skip.
int syncs_before_marker(const std::string& log_path) {
  std::ifstream log(log_path);
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(testing::kProbeMarker) != std::string::npos) return count;
    const size_t call = line.find_first_not_of("0123456789 ");
    if (call != std::string::npos && line.compare(call, 6, "fsync(") == 0) ++count;
  }
  return -1;
}

TEST_F(RestoreTest, SyncsTheTreeBeforeTheMoveAndTheParentAfter) {
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  testing::make_dirs(dir / "parent");
  const std::string parent = testing::real_path(dir / "parent");
  const testing::Trace trace = testing::trace_probe("RestoreTest.DISABLED_SyncProbe", probe_env(parent + "/dest"),
                                                    "fsync,renameat2", dir / "trace.log");
  ASSERT_EQ(trace.status, 0) << trace.output;
  const std::vector<std::string> events = testing::sync_and_rename_events(trace.calls);
  ::testing::Message shown;
  for (const std::string& e : events) shown << e << "\n";

  // Where each path below the temporary root was first synced.
  std::map<std::string, int> synced;
  for (size_t i = 0; i < events.size(); ++i) {
    if (const std::optional<std::string> path = below_temporary(events[i], parent)) {
      synced.emplace(*path, static_cast<int>(i));
    }
  }
  const auto rename = std::find(events.begin(), events.end(), "renameat2");
  ASSERT_NE(rename, events.end()) << shown;
  const int rename_at = static_cast<int>(rename - events.begin());

  // Every file and directory is synced, each before the directory holding it
  // (whose mode and entries are final only then), the root last, and all of
  // it before the move; the parent follows the move.
  ASSERT_TRUE(synced.contains("")) << shown;
  EXPECT_LT(synced.at(""), rename_at) << shown;
  for (const Item& item : sync_probe_items()) {
    if (item.kind == 'l') continue;
    SCOPED_TRACE(item.path);
    const auto it = synced.find("/" + item.path);
    ASSERT_TRUE(it != synced.end()) << "never synced\n" << shown;
    // "/a/b/f000" is held by "/a/b", "/a" and the root "".
    for (std::string holder = it->first; !holder.empty();) {
      holder.erase(holder.rfind('/'));
      ASSERT_TRUE(synced.contains(holder)) << holder << "\n" << shown;
      EXPECT_LT(it->second, synced.at(holder)) << holder << "\n" << shown;
    }
  }
  EXPECT_EQ(events.back(), parent) << shown;
  EXPECT_EQ(static_cast<int>(events.size()) - 2, rename_at) << shown;
}

TEST_F(RestoreTest, FailedSyncFailsTheRestoreAndLeavesNothing) {
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  // A clean run tells which sync, counted from the start, each entry gets;
  // the failing runs' set-up and restore make the same calls.
  testing::make_dirs(dir / "clean");
  const std::string clean_parent = testing::real_path(dir / "clean");
  const testing::Trace clean = testing::trace_probe("RestoreTest.DISABLED_SyncProbe", probe_env(clean_parent + "/dest"),
                                                    "fsync", dir / "clean.log");
  ASSERT_EQ(clean.status, 0) << clean.output;
  const int set_up = syncs_before_marker(dir / "clean.log");
  ASSERT_GE(set_up, 0);
  const std::vector<std::string> events = testing::sync_and_rename_events(clean.calls);

  // Files are synced in batches (the first file's sync comes from a full
  // one, the last file's from the rest), then directories.
  const struct {
    const char* name;
    const char* path;
  } cases[] = {{"the first file", "/a/b/f000"}, {"the last file", "/top"}, {"a directory", "/a/b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = dir / ("failing " + std::string(c.name));
    testing::make_dirs(parent);
    const auto it = std::find_if(events.begin(), events.end(),
                                 [&](const std::string& e) { return below_temporary(e, clean_parent) == c.path; });
    ASSERT_TRUE(it != events.end()) << "never synced";
    const int sync = set_up + static_cast<int>(it - events.begin()) + 1;
    std::vector<std::string> env = probe_env(parent + "/dest");
    env.push_back("VERDANOOK_PROBE_EXPECT_EIO=1");
    const testing::Trace trace =
        testing::trace_probe("RestoreTest.DISABLED_SyncProbe", env, "fsync", dir / "failing.log",
                             {"-e", "inject=fsync:error=EIO:when=" + std::to_string(sync)});
    EXPECT_EQ(trace.status, 0) << trace.output;
  }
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
  s.entries = {{"x", 0755, DirectoryKind{}},
               {"x//y", 0755, DirectoryKind{}},
               {"x//y/z", 0555, DirectoryKind{}},
               {"x/y", 0000, DirectoryKind{}},
               {"x/y/f", 0444, FileKind{*content, 1}},
               {"x/y/w", 0555, DirectoryKind{}},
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
