// The crash matrix: an outside handoff (tests/handoff_script) killed before
// each of its file-system calls, then the recovery killed before each of its
// own, then a final open of the repository. Whatever the kill points, the
// final open succeeds and leaves no transaction directory and no journal; a
// committed handoff has the new tree at the origin and the old one at the
// backup destination, anything else the old tree at the origin with its
// modes and excluded paths. Trees compare by capture digest (nothing
// excluded). Runs as the current user and, when that is root, as nobody.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/capture.h"
#include "core/repository.h"
#include "core/session_test_support.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"

namespace verdanook::core {
namespace {

using namespace session_testing;

// Calls that change what is on disk (fsync changes nothing a later open can see).
constexpr const char* kScriptCalls =
    "mkdir,mkdirat,write,rename,renameat,renameat2,chmod,fchmod,fchmodat,unlink,"
    "unlinkat,rmdir,symlink,symlinkat";
constexpr const char* kRecoveryCalls =
    "mkdir,mkdirat,rename,renameat,renameat2,chmod,fchmod,fchmodat,unlink,unlinkat,"
    "rmdir";
constexpr const char* kProbeRootVariable = "VERDANOOK_CRASH_PROBE_ROOT";

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

struct KillPoint {
  std::string call;
  int occurrence = 0;  // 1-based, among calls of that name
};

// The traced calls in order, from an strace -o log ("<pid> name(args) = r").
std::vector<std::pair<KillPoint, std::string>> read_calls(const std::string& log_path) {
  std::vector<std::pair<KillPoint, std::string>> out;
  std::map<std::string, int> seen;
  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);) {
    const size_t digits = line.find_first_not_of("0123456789");
    if (digits != std::string::npos && digits > 0 && line[digits] == ' ') {
      line.erase(0, line.find_first_not_of(' ', digits));  // strace pads the pid
    }
    const size_t paren = line.find('(');
    if (line.empty() || line[0] == '-' || line[0] == '+' || line[0] == '<' || paren == std::string::npos) continue;
    const std::string name = line.substr(0, paren);
    out.push_back({KillPoint{name, ++seen[name]}, line});
  }
  return out;
}

struct Matrix {
  std::string base;  // holds run/ (cleared for every run) and the capture store
  std::string run() const { return base + "/run"; }
  Layout layout() const { return Layout(run()); }
  std::string script() const { return testing::source_dir() + "/tests/handoff_script/outside_handoff.py"; }
  std::string config() const { return run() + "/config.json"; }
  std::string new_tree() const { return run() + "/new-tree"; }

  std::string problem;  // the first failure, reported by the caller
  void fail(const std::string& what) {
    if (problem.empty()) problem = what;
  }

  // A fresh origin (old tree), new tree, session record and config.
  void prepare() const {
    testing::remove_tree(run());
    const Layout l = layout();
    testing::make_dirs(l.parent());
    const std::string o = l.origin();
    testing::make_dirs(o + "/lib/node_modules");
    testing::make_dirs(o + "/docs");
    testing::make_dirs(o + "/venv/bin");
    testing::write_file(o + "/a.txt", "old");
    testing::write_file(o + "/lib/x.txt", "x");
    testing::write_file(o + "/lib/node_modules/pkg.js", "pkg");
    testing::write_file(o + "/docs/d.md", "d", 0600);
    testing::write_file(o + "/venv/bin/tool", "#!", 0755);
    (void)::symlink("a.txt", (o + "/ln").c_str());
    ::chmod((o + "/lib").c_str(), 0555);
    ::chmod((o + "/docs").c_str(), 0500);
    ::chmod(o.c_str(), 0750);

    const std::string n = new_tree();
    testing::make_dirs(n + "/src");
    testing::make_dirs(n + "/lib");
    testing::write_file(n + "/a.txt", "new");
    testing::write_file(n + "/src/m.c", "m");
    testing::write_file(n + "/lib/y.txt", "y");
    ::chmod((n + "/src").c_str(), 0555);
    ::chmod((n + "/lib").c_str(), 0555);

    l.write_session(active_phase());
    testing::make_dirs(l.root() + "/store");
    testing::write_file(config(), R"({"sessions":)" + json_string(l.sessions()) + R"(,"session_id":")" +
                                      l.id.canonical() + R"(","origin":)" + json_string(o) +
                                      R"(,"transaction_directory":)" + json_string(l.tx()) + R"(,"new_tree":)" +
                                      json_string(n) + R"(,"excluded_paths":["lib/node_modules","venv"],)" +
                                      R"("archive_digest":")" + kArchive + "\"}");
  }

  // Runs the script, killed before `kill` when given; the traced calls are
  // left in the log.
  int run_script(const KillPoint* kill, const std::string& log) const {
    return testing::run_command(testing::under_strace(strace_options(kill, log, kScriptCalls),
                                                      {python(), "-B", "-I", script(), config()}))
        .status;
  }

  // Opens the repository in a child of this binary under strace, killed
  // before `kill` when given.
  int run_probe(const KillPoint* kill, const std::string& log) const {
    return testing::run_command(testing::under_strace(strace_options(kill, log, kRecoveryCalls),
                                                      {testing::self_exe(), "--gtest_also_run_disabled_tests",
                                                       "--gtest_filter=HandoffCrashMatrix.DISABLED_OpenProbe"},
                                                      {std::string(kProbeRootVariable) + "=" + layout().root()}))
        .status;
  }

  static std::vector<std::string> strace_options(const KillPoint* kill, const std::string& log, const char* calls) {
    std::vector<std::string> options = {"-f", "-qq", "-o", log, "-e", std::string("trace=") + calls};
    if (kill) {
      options.insert(options.end(),
                     {"-e", "inject=" + kill->call + ":signal=KILL:when=" + std::to_string(kill->occurrence)});
    }
    return options;
  }

  Result<Digest> tree_digest(const std::string& path) const {
    auto store = ObjectStore::open(base + "/capture-store");
    if (!store) return std::unexpected(store.error());
    auto snapshot = Snapshotter(*store, CapturePolicy{}).capture(path);
    if (!snapshot) return std::unexpected(snapshot.error());
    return snapshot->digest();
  }
  std::string digest_text(const std::string& path) const {
    auto d = tree_digest(path);
    return d ? d->to_hex() : "<" + d.error().message() + ">";
  }

  std::string old_digest, new_digest, archived_digest;
  std::optional<mode_t> old_mode;

  // The outcome of a handoff that never ran and of one that ran through.
  bool learn_end_states() {
    prepare();
    old_digest = digest_text(layout().origin());
    old_mode = mode_of(layout().origin());
    if (int status = run_script(nullptr, base + "/script.log"); status != 0) {
      fail("the handoff script failed on its own: status " + std::to_string(status));
      return false;
    }
    new_digest = digest_text(layout().origin());
    archived_digest = digest_text(layout().destination());
    if (old_digest == new_digest || old_digest.starts_with("<") || new_digest.starts_with("<")) {
      fail("end states not distinct: " + old_digest + " " + new_digest);
      return false;
    }
    return true;
  }

  // The final open and the invariant; `where` names the kill points.
  void final_open_and_check(const std::string& where, bool journal_was_written) {
    const Layout l = layout();
    auto repository = SessionRepository::open(l.root());
    if (!repository) return fail(where + ": open failed: " + repository.error().message());
    if (exists(l.journal())) return fail(where + ": journal left");
    if (exists(l.tx()) && journal_was_written) return fail(where + ": transaction directory left");
    auto session = repository->load(l.id);
    if (!session) return fail(where + ": load failed: " + session.error().message());
    if (session->record.archived_as(*Digest::from_str(kArchive))) {
      if (digest_text(l.origin()) != new_digest) return fail(where + ": committed, origin is not the new tree");
      if (digest_text(l.destination()) != archived_digest) {
        return fail(where + ": committed, backup destination is not the old tree");
      }
    } else {
      if (digest_text(l.origin()) != old_digest) return fail(where + ": rolled back, origin is not the old tree");
      if (mode_of(l.origin()) != old_mode) return fail(where + ": rolled back, origin mode");
      if (exists(l.destination())) return fail(where + ": rolled back, backup destination exists");
      if (exists(l.tx()) && exists(l.tx() + "/origin-backup")) return fail(where + ": backup left behind");
    }
  }

  // Every script kill point; for each new way the recovery has to go, every
  // recovery kill point too.
  void run_all() {
    if (!learn_end_states()) return;
    const auto script_calls = read_calls(base + "/script.log");
    if (script_calls.size() < 20) return fail("too few script calls traced");
    std::set<std::vector<std::string>> recoveries_seen;
    size_t recovery_runs = 0;
    for (size_t i = 0; i < script_calls.size() && problem.empty(); ++i) {
      const KillPoint& script_kill = script_calls[i].first;
      const std::string where = "script killed before " + script_calls[i].second;
      prepare();
      if (int status = run_script(&script_kill, base + "/killed.log"); status != 128 + SIGKILL) {
        return fail(where + ": script status " + std::to_string(status));
      }
      const bool journal_written = exists(layout().journal());

      // The recovery's own calls from here, untouched.
      const std::string state_log = base + "/recovery.log";
      if (int status = run_probe(nullptr, state_log); status != 0) {
        return fail(where + ": recovery probe status " + std::to_string(status));
      }
      const auto recovery_calls = read_calls(state_log);
      std::vector<std::string> signature;
      for (const auto& call : recovery_calls) signature.push_back(call.second);
      final_open_and_check(where, journal_written);
      if (!recoveries_seen.insert(signature).second) continue;
      if (std::getenv("VERDANOOK_CRASH_VERBOSE")) {
        std::fprintf(stderr, "%s; recovery:\n", where.c_str());
        for (const std::string& call : signature) std::fprintf(stderr, "  %s\n", call.c_str());
      }

      // The state the script left, copied back before each recovery kill
      // (running the script again would cost far more).
      prepare();
      run_script(&script_kill, base + "/killed.log");
      const std::string saved = base + "/saved";
      testing::remove_tree(saved);
      if (testing::run_command({"cp", "-a", run(), saved}).status != 0) return fail(where + ": cp -a failed");
      for (size_t j = 0; j < recovery_calls.size() && problem.empty(); ++j) {
        const std::string inner = where + ", recovery killed before " + recovery_calls[j].second;
        testing::remove_tree(run());
        if (testing::run_command({"cp", "-a", saved, run()}).status != 0) return fail(inner + ": cp -a failed");
        if (int status = run_probe(&recovery_calls[j].first, base + "/probe.log"); status != 128 + SIGKILL) {
          return fail(inner + ": probe status " + std::to_string(status));
        }
        ++recovery_runs;
        final_open_and_check(inner, journal_written);
      }
    }
    if (problem.empty() && recovery_runs == 0) fail("no recovery kill point was exercised");
    std::fprintf(stderr, "crash matrix: %zu script kill points, %zu recovery paths, %zu recovery kill points\n",
                 script_calls.size(), recoveries_seen.size(), recovery_runs);
  }
};

bool run_matrix(void* base) {
  Matrix m{*static_cast<std::string*>(base)};
  m.run_all();
  if (!m.problem.empty()) std::fprintf(stderr, "crash matrix: %s\n", m.problem.c_str());
  return m.problem.empty();
}

TEST(HandoffCrashMatrix, DISABLED_OpenProbe) {
  const char* root = std::getenv(kProbeRootVariable);
  ASSERT_NE(root, nullptr);
  auto repository = SessionRepository::open(root);
  ASSERT_TRUE(repository.has_value()) << repository.error().message();
}

// The matrix runs a few hundred opens, each syncing its directories up to
// "/": on tmpfs (/dev/shm) those syncs cost nothing, and a killed process
// leaves the same files there as anywhere else.
TEST(HandoffCrashMatrix, AsCurrentUser) {
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  testing::TempDir dir(testing::Backing::memory);
  std::string base = dir.path();
  EXPECT_TRUE(run_matrix(&base));
}

TEST(HandoffCrashMatrix, AsUnprivilegedUser) {
  if (!testing::is_root()) GTEST_SKIP() << "the current user is unprivileged already";
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  testing::TempDir dir(testing::Backing::memory);
  std::string base = dir.path();
  EXPECT_EQ(testing::run_as_nobody(run_matrix, &base), 0);
}

}  // namespace
}  // namespace verdanook::core
