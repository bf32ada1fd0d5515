// The built tool killed at every sync and every rename of capture, unpack
// and apply (strace fault injection), as the current user and as nobody.
// After each kill, everything the tool reported before is still in the
// store and restores to the same capture digest, and a rerun finishes the
// interrupted operation with the result an uninterrupted run gives. The
// sync order itself is read from a trace: no object is moved into place
// before its file is synced, and no record is printed before the
// directories holding what it names are synced.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"
#include "workspace/stored_snapshot.h"

namespace verdanook::workspace {
namespace {

const char* const kCalls[] = {"fsync", "fdatasync", "renameat2", "rename"};

// A tree with a file larger than one read buffer (hashed in two passes), a
// repeated content, an empty file, a link and nested folders. `variant`
// changes some contents and adds others, so two variants share objects.
void make_tree(const std::string& root, int variant) {
  testing::make_dirs(root + "/src/deep");
  testing::make_dirs(root + "/docs");
  testing::write_file(root + "/README", "shared readme\n");
  testing::write_file(root + "/docs/copy", "shared readme\n");
  testing::write_file(root + "/empty", "");
  testing::write_file(root + "/src/main.c", "int main(void) { return " + std::to_string(variant) + "; }\n");
  testing::write_file(root + "/src/deep/big", std::string(200 * 1024 + variant, static_cast<char>('a' + variant)));
  testing::write_file(root + "/src/deep/only" + std::to_string(variant), "variant " + std::to_string(variant) + "\n");
  ASSERT_EQ(::symlink("../README", (root + "/src/link").c_str()), 0);
}

std::string record_digest(const std::string& output) {
  static const std::regex digest("\"digest\":\"([0-9a-f]{64})\"");
  std::smatch m;
  return std::regex_search(output, m, digest) ? m[1].str() : std::string();
}

class CrashTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tool_ = testing::built_beside("verdanook-workspace");
    if (::access(tool_.c_str(), X_OK) != 0) GTEST_SKIP() << "verdanook-workspace is not built";
    if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
    if (as_nobody() && !testing::is_root()) GTEST_SKIP() << testing::machine_reason("needs root to switch to nobody");
  }

  bool as_nobody() const { return GetParam(); }

  // `args` for the tool, as nobody when the parameter says so.
  std::vector<std::string> tool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (as_nobody()) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.push_back(tool_);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // A scratch directory the tool may write in.
  void own(const std::string& dir) const {
    if (as_nobody()) {
      ASSERT_EQ(testing::run_command({"chown", "-R", "nobody:nogroup", dir}).status, 0);
    }
  }

  // The tool's output; fails the test unless it exits 0.
  std::string run(const std::vector<std::string>& args, const std::string& stdin_path = "") const {
    testing::CommandResult r = testing::run_command(stdin_path.empty() ? tool(args) : with_stdin(stdin_path, args));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // The archive of `digest` from `store` written to `archive`.
  void pack(const std::string& store, const std::string& digest, const std::string& archive) const {
    testing::CommandResult packed = testing::run_command(
        {"sh", "-c", "exec \"$0\" --store \"$1\" pack \"$2\" >\"$3\"", tool_, store, digest, archive});
    ASSERT_EQ(packed.status, 0) << packed.output;
  }

  // The tool reading `stdin_path` as its standard input.
  std::vector<std::string> with_stdin(const std::string& stdin_path, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" <\"$0\"", stdin_path};
    for (std::string& a : tool(args)) argv.push_back(std::move(a));
    return argv;
  }

  // How many calls of each kind in kCalls `argv` makes; its full trace
  // (with descriptor paths) is left in `log`.
  std::map<std::string, int> count_calls(const std::vector<std::string>& argv, const std::string& log) const {
    testing::CommandResult r = testing::run_command(testing::under_strace(
        {"-f", "-y", "-o", log, "-e", "trace=fsync,fdatasync,renameat2,rename,mkdir,mkdirat,write"}, argv));
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<std::string, int> counts;
    for (const std::string& line : lines_of(log)) {
      for (const char* call : kCalls) {
        if (line.find(std::string(" ") + call + "(") != std::string::npos &&
            line.find("resumed>") == std::string::npos) {
          ++counts[call];
        }
      }
    }
    return counts;
  }

  static std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::string text = testing::read_file(path), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return out;
  }

  // The tree `digest` names in `store_root`, restored (by this process) and
  // captured again into a store of its own: its digest, or empty when any
  // step fails.
  std::string restored_digest(const std::string& store_root, const std::string& digest, const std::string& scratch) {
    auto store = core::ObjectStore::open(store_root);
    auto check = core::ObjectStore::open(scratch + "/check-store");
    auto d = core::Digest::from_str(digest);
    if (!store || !check || !d) return "";
    auto snapshot = load_stored_snapshot(*store, *d);
    if (!snapshot) return "";
    const std::string dst = scratch + "/check-" + std::to_string(++checks_);
    if (!core::Snapshotter::create(*store).restore(*snapshot, dst)) return "";
    auto again = core::Snapshotter(*check, core::CapturePolicy{}).capture(dst);
    if (!again) return "";
    auto digest_again = again->digest();
    return digest_again ? digest_again->to_hex() : "";
  }

  // Kills `argv` at every sync and rename it makes, each time in a fresh
  // scratch directory that `prepare` fills; `check` then looks at what the
  // kill left and reruns the operation.
  template <class Prepare, class Command, class Check>
  void kill_everywhere(Prepare prepare, Command command, Check check) {
    std::map<std::string, int> counts;
    {
      testing::TempDir dir(testing::Backing::memory);
      prepare(dir.path());
      own(dir.path());
      counts = count_calls(command(dir.path()), dir / "count.log");
    }
    EXPECT_GT(counts["fsync"], 0);
    EXPECT_GT(counts["renameat2"], 0);
    for (const auto& [call, count] : counts) {
      for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE(call + " #" + std::to_string(n));
        testing::TempDir dir(testing::Backing::memory);
        prepare(dir.path());
        own(dir.path());
        testing::CommandResult crashed = testing::run_command(testing::under_strace(
            {"-f", "-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)},
            command(dir.path())));
        ASSERT_EQ(crashed.status, 128 + SIGKILL) << crashed.output;
        check(dir.path());
        if (HasFatalFailure()) return;
      }
    }
  }

  std::string tool_;
  int checks_ = 0;
};

// What an uninterrupted capture of variant `v` reports, from a store of its
// own.
std::string expected_capture(const std::string& scratch, int v) {
  const std::string tree = scratch + "/expected-tree-" + std::to_string(v);
  make_tree(tree, v);
  auto store = core::ObjectStore::open(scratch + "/expected-store");
  auto snapshot = core::Snapshotter(*store, core::CapturePolicy{}).capture(tree);
  return snapshot ? snapshot->digest()->to_hex() : "";
}

TEST_P(CrashTest, CaptureKilledAtEverySyncAndRename) {
  testing::TempDir expected_dir;
  const std::string expected = expected_capture(expected_dir.path(), 2);
  std::map<std::string, std::string> reported;  // per scratch directory
  kill_everywhere(
      [&](const std::string& dir) {
        make_tree(dir + "/a", 1);
        make_tree(dir + "/b", 2);
        own(dir);
        reported[dir] = record_digest(run({"--store", dir + "/store", "capture", dir + "/a"}));
      },
      [&](const std::string& dir) { return tool({"--store", dir + "/store", "capture", dir + "/b"}); },
      [&](const std::string& dir) {
        EXPECT_EQ(restored_digest(dir + "/store", reported[dir], dir), reported[dir]);
        const std::string rerun = record_digest(run({"--store", dir + "/store", "capture", dir + "/b"}));
        EXPECT_EQ(rerun, expected);
        EXPECT_EQ(restored_digest(dir + "/store", rerun, dir), expected);
      });
}

TEST_P(CrashTest, UnpackKilledAtEverySyncAndRename) {
  testing::TempDir expected_dir;
  const std::string expected = expected_capture(expected_dir.path(), 2);
  std::map<std::string, std::string> reported;
  kill_everywhere(
      [&](const std::string& dir) {
        make_tree(dir + "/a", 1);
        make_tree(dir + "/b", 2);
        own(dir);
        pack(dir + "/packing", record_digest(run({"--store", dir + "/packing", "capture", dir + "/b"})),
             dir + "/b.tar");
        reported[dir] = record_digest(run({"--store", dir + "/store", "capture", dir + "/a"}));
      },
      [&](const std::string& dir) {
        return with_stdin(dir + "/b.tar", {"--store", dir + "/store", "unpack", dir + "/dst"});
      },
      [&](const std::string& dir) {
        EXPECT_EQ(restored_digest(dir + "/store", reported[dir], dir), reported[dir]);
        // A destination in place is the whole tree: it appears by one rename.
        auto check = core::ObjectStore::open(dir + "/check-store");
        if (testing::exists(dir + "/dst")) {
          auto left = core::Snapshotter(*check, core::CapturePolicy{}).capture(dir + "/dst");
          ASSERT_TRUE(left.has_value());
          EXPECT_EQ(left->digest()->to_hex(), expected);
        }
        const std::string rerun =
            record_digest(run({"--store", dir + "/store", "unpack", dir + "/dst2"}, dir + "/b.tar"));
        EXPECT_EQ(rerun, expected);
        EXPECT_EQ(restored_digest(dir + "/store", rerun, dir), expected);
      });
}

TEST_P(CrashTest, ApplyKilledAtEverySyncAndRename) {
  std::map<std::string, std::pair<std::string, std::string>> reported;  // origin, workspace
  kill_everywhere(
      [&](const std::string& dir) {
        make_tree(dir + "/parent/origin", 1);
        make_tree(dir + "/ws", 2);
        own(dir);
        const std::string o = record_digest(run({"--store", dir + "/store", "capture", dir + "/parent/origin"}));
        const std::string w = record_digest(run({"--store", dir + "/store", "capture", dir + "/ws"}));
        reported[dir] = {o, w};
        // Reviewed against the origin as baseline: the merge is the workspace.
        testing::write_file(dir + "/request.json", "{\"origin\":\"" + dir + "/parent/origin\",\"workspace\":\"" + dir +
                                                       "/ws\",\"baseline_digest\":\"" + o + "\",\"origin_digest\":\"" +
                                                       o + "\",\"workspace_digest\":\"" + w +
                                                       "\",\"merged_digest\":\"" + w + "\",\"journal\":\"" + dir +
                                                       "/journal.json\"}");
      },
      [&](const std::string& dir) { return tool({"--store", dir + "/store", "apply", dir + "/request.json"}); },
      [&](const std::string& dir) {
        const auto& [o, w] = reported[dir];
        EXPECT_EQ(restored_digest(dir + "/store", o, dir), o);
        EXPECT_EQ(restored_digest(dir + "/store", w, dir), w);
        const std::string receipt = run({"--store", dir + "/store", "apply", dir + "/request.json"});
        EXPECT_EQ(record_digest(receipt), w) << receipt;
        static const std::regex backup("\"backup\":\"([^\"]+)\"");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(receipt, m, backup)) << receipt;
        auto check = core::ObjectStore::open(dir + "/check-store");
        const core::Snapshotter snapshotter(*check, core::CapturePolicy{});
        EXPECT_EQ(snapshotter.capture(dir + "/parent/origin")->digest()->to_hex(), w);
        EXPECT_EQ(snapshotter.capture(m[1].str())->digest()->to_hex(), o);
      });
}

// The store's order in one traced run of each operation: a temporary file
// is synced before it is moved into place, and before the record is
// printed every fan-out directory that received an object since the last
// sync of it is synced again, objects/sha256 after any fan-out directory
// was made, and the store's layout up to the directory holding it (a
// crashed earlier run may have made it without syncing it). Pack, which
// only reads, syncs nothing.
TEST_P(CrashTest, RecordsFollowTheSyncsOfWhatTheyName) {
  testing::TempDir dir(testing::Backing::memory);
  // Paths as strace shows them, with every link resolved.
  const std::string base = testing::real_path(dir.path());
  make_tree(base + "/a", 1);
  make_tree(base + "/b", 2);
  own(base);
  run({"--store", base + "/store", "capture", base + "/a"});
  pack(base + "/store", record_digest(run({"--store", base + "/store", "capture", base + "/b"})), base + "/b.tar");

  struct Run {
    std::string name, store;
    std::vector<std::string> argv;
  };
  const std::vector<Run> runs = {
      {"capture", base + "/fresh", tool({"--store", base + "/fresh", "capture", base + "/b"})},
      {"re-capture", base + "/store", tool({"--store", base + "/store", "capture", base + "/b"})},
      {"unpack", base + "/unpacked",
       with_stdin(base + "/b.tar", {"--store", base + "/unpacked", "unpack", base + "/dst"})},
  };
  static const std::regex fsync_re(R"re(f(?:data)?sync\(\d+<([^>]*)>\) = 0)re");
  static const std::regex rename_re(
      R"re(renameat2\(AT_FDCWD(?:<[^>]*>)?, "([^"]*)", AT_FDCWD(?:<[^>]*>)?, "([^"]*)")re");
  static const std::regex mkdir_re(R"re(mkdir\("([^"]*)", 0777\) = 0)re");
  for (const auto& [name, store, argv] : runs) {
    SCOPED_TRACE(name);
    const std::string log = base + "/" + name + ".log";
    count_calls(argv, log);
    std::set<std::string> synced_files;
    std::set<std::string> unsynced_dirs;  // fan-out directories renamed into since their last sync
    bool made_fan_out = false, record = false;
    for (const std::string& line : lines_of(log)) {
      std::smatch m;
      if (std::regex_search(line, m, fsync_re)) {
        const std::string path = m[1].str();
        synced_files.insert(path);
        unsynced_dirs.erase(path);
        if (path.ends_with("/objects/sha256")) made_fan_out = false;
      } else if (std::regex_search(line, m, rename_re) && m[2].str().find("/objects/sha256/") != std::string::npos) {
        EXPECT_TRUE(synced_files.contains(m[1].str())) << line;
        const std::string target = m[2].str();
        unsynced_dirs.insert(target.substr(0, target.rfind('/')));
      } else if (std::regex_search(line, m, mkdir_re) && m[1].str().find("/objects/sha256/") != std::string::npos) {
        made_fan_out = true;
      } else if (line.find("write(1<") != std::string::npos) {
        record = true;
        EXPECT_TRUE(unsynced_dirs.empty()) << ::testing::PrintToString(unsynced_dirs);
        EXPECT_FALSE(made_fan_out);
        for (const std::string& layout : {store + "/objects/sha256", store + "/objects", store + "/tmp", store, base}) {
          EXPECT_TRUE(synced_files.contains(layout)) << layout;
        }
      }
    }
    EXPECT_TRUE(record);
  }

  const std::string log = base + "/pack.log";
  const std::string digest = record_digest(run({"--store", base + "/store", "capture", base + "/b"}));
  std::vector<std::string> pack_argv = {"sh", "-c", "exec \"$@\" >/dev/null", "sh"};
  for (std::string& a : tool({"--store", base + "/store", "pack", digest})) pack_argv.push_back(std::move(a));
  count_calls(pack_argv, log);
  for (const std::string& line : lines_of(log)) {
    EXPECT_TRUE(line.find("sync(") == std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(AsUser, CrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "nobody" : "self"; });

}  // namespace
}  // namespace verdanook::workspace
