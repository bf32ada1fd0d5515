#include "workspace/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd_io.h"
#include "common/uuid.h"
#include "core/capture.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"
#include "workspace/review.h"

namespace verdanook::workspace {
namespace {

namespace fs = std::filesystem;

const std::string kBase = "one\ntwo\nthree\nfour\nfive\nsix\n";

std::string request_json(const ApplyRequest& r) {
  return "{\"origin\":\"" + r.origin + "\",\"workspace\":\"" + r.workspace + "\",\"baseline_digest\":\"" +
         r.baseline_digest.to_hex() + "\",\"origin_digest\":\"" + r.origin_digest.to_hex() +
         "\",\"workspace_digest\":\"" + r.workspace_digest.to_hex() + "\",\"merged_digest\":\"" +
         r.merged_digest.to_hex() + "\",\"journal\":\"" + r.journal + "\"}";
}

constexpr const char* kProbeRequest = "VERDANOOK_APPLY_PROBE_REQUEST";
constexpr const char* kProbeStore = "VERDANOOK_APPLY_PROBE_STORE";
// What the trace tests watch: every call that changes or syncs the disk,
// and the write that prints the receipt.
constexpr const char* kTracedCalls =
    "fsync,fdatasync,rename,renameat,renameat2,write,fchmod,fchmodat,mkdirat,symlinkat,unlinkat";

// Run only under strace by the trace tests below: applies the request and
// prints the receipt, as the tool does.
TEST(ApplyTraceProbe, DISABLED_Apply) {
  const char* request = std::getenv(kProbeRequest);
  const char* store_root = std::getenv(kProbeStore);
  if (!request || !store_root) GTEST_SKIP() << "run by the ApplyTest trace tests";
  auto store = core::ObjectStore::open(store_root);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  testing::probe_marker();
  auto receipt = run_apply(*store, request);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  ASSERT_TRUE(common::write_all(STDOUT_FILENO, *receipt).has_value());
}

// One reviewed handoff ready to apply: an origin folder inside `parent`, a
// session workspace, their stored snapshots and the merge of them.
class ApplyTest : public ::testing::Test {
 public:  // the case tables below reach in
  void SetUp() override { setup_in(tmp_.path()); }

  void setup_in(const std::string& root, mode_t origin_mode = 0755) {
    root_ = root;
    parent_ = root + "/parent";
    origin_ = parent_ + "/origin";
    workspace_ = root + "/ws";
    testing::make_dirs(origin_ + "/sub");
    testing::write_file(origin_ + "/f", kBase);
    testing::write_file(origin_ + "/keep", "k\n");
    testing::write_file(origin_ + "/sub/x", "x\n", 0600);
    auto opened = core::ObjectStore::open(root + "/store");
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    core::TreeSnapshot baseline = capture(origin_);
    ASSERT_EQ(testing::run_command({"cp", "-a", origin_, workspace_}).status, 0);
    testing::write_file(workspace_ + "/f", "one\ntwo\nthree\nfour\nfive\nSIX\n");
    testing::write_file(workspace_ + "/new", "n\n");
    testing::write_file(origin_ + "/f", "ONE\ntwo\nthree\nfour\nfive\nsix\n");
    ::chmod(origin_.c_str(), origin_mode);
    core::TreeSnapshot origin = capture(origin_), session = capture(workspace_);
    auto digests = core::TreeDigests::of(baseline, origin, session);
    ASSERT_TRUE(digests.has_value());
    auto analysis = analyze(*store_, baseline, origin, session, *digests);
    ASSERT_TRUE(analysis.has_value());
    auto merged = resolve(*store_, *analysis, baseline, origin, session, *digests, {});
    ASSERT_TRUE(merged.has_value() && merged->has_value());
    request_ = ApplyRequest{origin_,        workspace_,      store(baseline),       store(origin),
                            store(session), store(**merged), root + "/journal.json"};
  }

  // The journal in a directory of its own, as a caller keeping several would.
  void use_journal_directory() {
    testing::make_dirs(root_ + "/journals");
    request_.journal = root_ + "/journals/journal.json";
  }
  std::string journal_directory() const { return testing::real_path(root_ + "/journals"); }

  // The apply of request_ in the probe under strace, logged to `log`;
  // `options` go to strace.
  testing::Trace trace_apply(const std::string& log, const std::vector<std::string>& options = {}) {
    const std::string request = root_ + "/request.json";
    testing::write_file(request, request_json(request_));
    return testing::trace_probe(
        "ApplyTraceProbe.DISABLED_Apply",
        {std::string(kProbeRequest) + "=" + request, std::string(kProbeStore) + "=" + root_ + "/store"}, kTracedCalls,
        log, options);
  }

  core::TreeSnapshot capture(const std::string& path) {
    auto s = core::Snapshotter(*store_, core::CapturePolicy{}).capture(path);
    EXPECT_TRUE(s.has_value()) << path << ": " << (s ? "" : s.error().message());
    return s ? *s : core::TreeSnapshot{};
  }
  core::Digest digest_of(const std::string& path) { return *capture(path).digest(); }
  core::Digest store(const core::TreeSnapshot& s) { return *store_->put_bytes(*s.to_json()); }

  Journal read_journal() {
    std::ifstream in(request_.journal);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = parse_journal(text);
    EXPECT_TRUE(j.has_value());
    return j ? *j : Journal{};
  }
  void set_incomplete() {
    Journal j = read_journal();
    j.complete = false;
    ASSERT_TRUE(write_journal(request_.journal, j).has_value());
  }
  std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir tmp_;
  std::string root_, parent_, origin_, workspace_;
  std::optional<core::ObjectStore> store_;
  ApplyRequest request_;
};

// The journal is read back on resume: the same bytes in the same order.
TEST(ApplyRecordsTest, JournalAndReceiptAreCompact) {
  const core::Digest b = core::Digest::of_bytes("b"), o = core::Digest::of_bytes("o");
  const core::Digest w = core::Digest::of_bytes("w"), m = core::Digest::of_bytes("m");
  const Journal journal{"/o\"rigin", b, o, w, m, "/s", "/r", "/b\\", true};
  auto text = journal_json(journal);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"origin\":\"/o\\\"rigin\",\"baseline_digest\":\"" + b.to_hex() + "\",\"origin_digest\":\"" +
                       o.to_hex() + "\",\"workspace_digest\":\"" + w.to_hex() + "\",\"merged_digest\":\"" + m.to_hex() +
                       "\",\"staging\":\"/s\",\"replacement\":\"/r\",\"backup\":\"/b\\\\\",\"complete\":true}");
  auto back = parse_journal(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, journal);

  auto receipt = receipt_json(Receipt{"/b", m});
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(*receipt, "{\"backup\":\"/b\",\"digest\":\"" + m.to_hex() + "\"}");

  Journal bad = journal;
  bad.staging = "/\xFF";
  EXPECT_FALSE(journal_json(bad).has_value());
}

TEST_F(ApplyTest, FreshApplyAndRepeatedReceipt) {
  const core::Digest old_origin = digest_of(origin_);
  // Given through a link to its parent: the canonical names are used.
  ASSERT_EQ(::symlink(parent_.c_str(), (root_ + "/plink").c_str()), 0);
  request_.origin = root_ + "/plink/origin";
  auto receipt = run_apply(*store_, [&] {
    std::string path = root_ + "/request.json";
    testing::write_file(path, "{\"journal\":\"" + request_.journal + "\",\"origin\":\"" + request_.origin +
                                  "\",\"workspace\":\"" + workspace_ + "\",\"baseline_digest\":\"" +
                                  request_.baseline_digest.to_hex() + "\",\"origin_digest\":\"" +
                                  request_.origin_digest.to_hex() + "\",\"workspace_digest\":\"" +
                                  request_.workspace_digest.to_hex() + "\",\"merged_digest\":\"" +
                                  request_.merged_digest.to_hex() + "\",\"unknown\":1}");
    return path;
  }());
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  Journal journal = read_journal();
  EXPECT_TRUE(journal.complete);
  EXPECT_EQ(journal.origin, origin_);
  EXPECT_EQ(*receipt, "{\"backup\":\"" + journal.backup + "\",\"digest\":\"" + request_.merged_digest.to_hex() + "\"}");
  const std::string prefix = parent_ + "/.verdanook-backup-";
  ASSERT_EQ(journal.backup.rfind(prefix, 0), 0u);
  auto uuid = common::Uuid::parse(journal.backup.substr(prefix.size()));
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->version(), 7);

  EXPECT_EQ(digest_of(origin_), request_.merged_digest);
  EXPECT_EQ(digest_of(journal.backup), old_origin);
  EXPECT_TRUE(fs::is_empty(journal.staging));
  const std::string lock = ".verdanook-origin-" + core::Digest::of_bytes(origin_).to_hex() + ".lock";
  const std::string staging_name = fs::path(journal.staging).filename().string();
  const std::string backup_name = fs::path(journal.backup).filename().string();
  auto expected_names = std::vector<std::string>{staging_name, backup_name, lock, "origin"};
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(names_in(parent_), expected_names);

  // A completed journal is answered without looking at the origin's side.
  fs::rename(parent_, root_ + "/moved");
  testing::make_dirs(parent_);
  auto again = apply(*store_, request_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->backup, journal.backup);
  EXPECT_EQ(again->digest, request_.merged_digest);
}

// A journal inside a reviewed tree would change it under every run: refused
// before anything is written, however the path spells the location.
TEST_F(ApplyTest, JournalInsideAReviewedTreeIsRefusedUpFront) {
  ASSERT_EQ(::symlink(origin_.c_str(), (root_ + "/olink").c_str()), 0);
  const std::string refused = "Apply journal must lie outside the origin and the session workspace";
  struct Case {
    std::string journal;
    bool refused;
  } cases[] = {
      {origin_ + "/journal.json", true},
      {origin_ + "/sub/journal.json", true},
      {workspace_ + "/sub/journal.json", true},
      {root_ + "/olink/journal.json", true},             // through a link to the origin
      {parent_ + "/../parent/origin/j.json", true},      // through ".."
      {parent_ + "/journal.json", false},                // beside the origin is fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    const std::vector<std::string> before = names_in(parent_);
    request_.journal = c.journal;
    auto r = apply(*store_, request_);
    if (!c.refused) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), refused);
    // No lock, staging or journal was made.
    EXPECT_EQ(names_in(parent_), before);
    EXPECT_FALSE(fs::exists(c.journal));
    EXPECT_EQ(digest_of(origin_), request_.origin_digest);
    EXPECT_EQ(digest_of(workspace_), request_.workspace_digest);
  }
}

TEST_F(ApplyTest, ReviewedTreesChangedBeforeStaging) {
  struct Case {
    const char* name;
    std::function<void(ApplyTest&)> change;
    const char* message;
  } cases[] = {
      {"origin edited", [](ApplyTest& t) { testing::write_file(t.origin_ + "/keep", "edited\n"); },
       "Origin changed. Close review and review the new trees."},
      {"workspace edited", [](ApplyTest& t) { testing::write_file(t.workspace_ + "/new", "edited\n"); },
       "Session workspace changed after review"},
      {"merged snapshot not what restores",
       [](ApplyTest& t) {
         // A snapshot with a set-id mode restores without it.
         core::TreeSnapshot s = t.capture(t.origin_);
         s.entries[0].mode |= 04000;
         t.request_.merged_digest = t.store(s);
       },
       "Staged workspace failed verification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    setup_in(dir.path());
    c.change(*this);
    auto r = apply(*store_, request_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // Nothing but the lock is left beside the origin.
    auto names = names_in(parent_);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "origin");
    EXPECT_EQ(names[0].rfind(".verdanook-origin-", 0), 0u);
    EXPECT_FALSE(fs::exists(request_.journal));
  }
}

TEST_F(ApplyTest, ResumesFromEveryStage) {
  struct Case {
    const char* name;
    std::function<void(ApplyTest&, const Journal&)> stage;
    const char* message;  // nullptr: completes with the same receipt
  } cases[] = {
      {"replacement in place, journal not complete", [](ApplyTest&, const Journal&) {}, nullptr},
      {"origin moved to backup", [](ApplyTest& t, const Journal& j) { fs::rename(t.origin_, j.replacement); }, nullptr},
      {"nothing moved",
       [](ApplyTest& t, const Journal& j) {
         fs::rename(t.origin_, j.replacement);
         fs::rename(j.backup, t.origin_);
       },
       nullptr},
      {"origin edited after the swap",
       [](ApplyTest& t, const Journal&) { testing::write_file(t.origin_ + "/keep", "mine\n"); },
       "Origin changed during apply recovery; retained files require review"},
      {"origin and backup gone",
       [](ApplyTest& t, const Journal& j) {
         fs::rename(t.origin_, t.root_ + "/away1");
         fs::rename(j.backup, t.root_ + "/away2");
       },
       "Apply recovery cannot locate the retained origin"},
      {"staged tree edited after the origin moved",
       [](ApplyTest& t, const Journal& j) {
         fs::rename(t.origin_, j.replacement);
         testing::write_file(j.replacement + "/keep", "mine\n");
       },
       "Apply recovery cannot verify the staged workspace"},
      {"staged tree edited before anything moved",
       [](ApplyTest& t, const Journal& j) {
         fs::rename(t.origin_, j.replacement);
         fs::rename(j.backup, t.origin_);
         testing::write_file(j.replacement + "/keep", "mine\n");
       },
       "Staged workspace changed before apply"},
      {"workspace edited before anything moved",
       [](ApplyTest& t, const Journal& j) {
         fs::rename(t.origin_, j.replacement);
         fs::rename(j.backup, t.origin_);
         testing::write_file(t.workspace_ + "/keep", "mine\n");
       },
       "A reviewed tree changed before apply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    setup_in(dir.path());
    const core::Digest old_origin = digest_of(origin_);
    auto first = apply(*store_, request_);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    set_incomplete();
    const Journal journal = read_journal();
    c.stage(*this, journal);
    auto names_before = names_in(parent_);
    auto resumed = apply(*store_, request_);
    if (c.message) {
      ASSERT_FALSE(resumed.has_value());
      EXPECT_EQ(resumed.error().message(), c.message);
      EXPECT_EQ(names_in(parent_), names_before);
      EXPECT_FALSE(read_journal().complete);
      continue;
    }
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_EQ(resumed->backup, first->backup);
    EXPECT_EQ(resumed->digest, request_.merged_digest);
    EXPECT_TRUE(read_journal().complete);
    EXPECT_EQ(digest_of(origin_), request_.merged_digest);
    EXPECT_EQ(digest_of(journal.backup), old_origin);
  }
}

TEST_F(ApplyTest, JournalOfOtherTreesOrPlaces) {
  auto first = apply(*store_, request_);
  ASSERT_TRUE(first.has_value());
  const Journal good = read_journal();
  const std::string elsewhere = root_ + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void(Journal&)> change;
  } cases[] = {
      {"staging elsewhere",
       [&](Journal& j) {
         j.staging = elsewhere + "/.verdanook-apply-abcdef";
         j.replacement = j.staging + "/replacement";
       }},
      {"staging name too long",
       [](Journal& j) {
         j.staging += "x";
         j.replacement = j.staging + "/replacement";
       }},
      {"staging name not alphanumeric",
       [&](Journal& j) {
         j.staging = parent_ + "/.verdanook-apply-ab/../";
         j.replacement = j.staging + "/replacement";
       }},
      {"replacement elsewhere", [&](Journal& j) { j.replacement = elsewhere; }},
      {"backup elsewhere", [&](Journal& j) { j.backup = elsewhere + fs::path(j.backup).filename().string(); }},
      {"backup not a canonical UUID",
       [](Journal& j) {
         for (char& ch : j.backup) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"backup with a path inside", [](Journal& j) { j.backup += "/x"; }},
      {"other origin", [&](Journal& j) { j.origin = elsewhere + "/origin"; }},
      {"other merge", [](Journal& j) { j.merged_digest = j.baseline_digest; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j = good;
    j.complete = false;
    c.change(j);
    ASSERT_TRUE(write_journal(request_.journal, j).has_value());
    auto r = apply(*store_, request_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Apply journal belongs to different reviewed trees");
  }
}

TEST_F(ApplyTest, LocateAndReaderErrors) {
  struct Case {
    std::string origin;
    std::string message;
  } cases[] = {
      {"/", "Origin has no parent"},
      {root_ + "/parent/..", "Origin has no directory name"},
      // The empty parent cannot be canonicalized.
      {"origin", "No such file or directory (os error " + std::to_string(ENOENT) + ")"},
      {root_ + "/missing/origin", "No such file or directory (os error " + std::to_string(ENOENT) + ")"},
  };
  for (const Case& c : cases) {
    ApplyRequest r = request_;
    r.origin = c.origin;
    auto out = apply(*store_, r);
    ASSERT_FALSE(out.has_value()) << c.origin;
    EXPECT_EQ(out.error().message(), c.message) << c.origin;
  }
  ApplyRequest r = request_;
  r.journal = "/";
  auto journal = write_journal("/", Journal{});
  ASSERT_FALSE(journal.has_value());
  EXPECT_EQ(journal.error().message(), "Journal has no parent directory");

  auto missing = parse_apply_request(R"({"origin":"o"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `workspace` at line 1 column 14");
  auto bad_digest = parse_apply_request(
      R"({"origin":"o","workspace":"w","baseline_digest":"xyz","origin_digest":"","workspace_digest":"",)"
      R"("merged_digest":"","journal":"j"})");
  ASSERT_FALSE(bad_digest.has_value());
  EXPECT_EQ(bad_digest.error().message().rfind("invalid SHA-256 digest \"xyz\" at line 1 column ", 0), 0u);
  auto duplicate = parse_journal(R"({"complete":true,"complete":false})");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_NE(duplicate.error().message().find("duplicate field `complete`"), std::string::npos);
}

TEST_F(ApplyTest, SecondApplyWaitsForTheLock) {
  const std::string lock = parent_ + "/.verdanook-origin-" + core::Digest::of_bytes(origin_).to_hex() + ".lock";
  // flock(1) holds the lock until we write a line; before letting go it
  // edits the origin, which a waiting apply must then see.
  int to_holder[2], from_holder[2];
  ASSERT_EQ(::pipe2(to_holder, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_holder, O_CLOEXEC), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(to_holder[0], 0);
    ::dup2(from_holder[1], 1);
    std::string script = "echo held; read line; echo late > '" + origin_ + "/keep'";
    ::execlp("flock", "flock", lock.c_str(), "sh", "-c", script.c_str(), nullptr);
    _exit(127);
  }
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  char held[5] = {};
  ASSERT_EQ(::read(from_holder[0], held, 5), 5);

  WorkspaceResult<Receipt> result = std::unexpected(WorkspaceError::flow("not run"));
  std::thread applier([&] { result = apply(*store_, request_); });
  // Wait until the kernel shows the apply blocked (other tests' processes
  // may hold and wait for locks of their own meanwhile).
  EXPECT_TRUE(testing::wait_until([] { return testing::blocked_in_flock(::getpid()); }));
  ASSERT_EQ(::write(to_holder[1], "go\n", 3), 3);
  ::close(to_holder[1]);
  applier.join();
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(from_holder[0]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Origin changed. Close review and review the new trees.");
}

// The 1-based numbers, among every `call` in the strace log at `path`, of
// the lines `wanted` accepts: what strace's inject=call:when=N counts.
std::vector<int> call_numbers(const std::string& path, const std::string& call,
                              const std::function<bool(const std::string&)>& wanted) {
  std::vector<int> numbers;
  std::ifstream log(path);
  int number = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(call + "(") == std::string::npos || line.find("resumed>") != std::string::npos) continue;
    ++number;
    if (wanted(line)) numbers.push_back(number);
  }
  return numbers;
}

// The built tool killed at the N-th call of each mutating system call, for
// every N until a run gets through; the next run must finish the same apply.
TEST_F(ApplyTest, CrashAtEveryMutatingCallThenResume) {
  // The tool is built beside this test.
  const std::string tool = testing::built_beside("verdanook-workspace");
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "verdanook-workspace is not built";
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");

  for (const char* call : {"renameat2", "rename", "fsync", "fchmod", "fchmodat", "mkdirat", "symlinkat"}) {
    // Which calls of this kind the apply makes outside the store (the
    // store's own crash safety is tested with the store): found by tracing
    // one run of the same scenario.
    std::vector<int> points;
    {
      testing::TempDir dir;
      setup_in(dir.path());
      testing::write_file(dir / "request.json", request_json(request_));
      auto traced = testing::run_command(
          testing::under_strace({"-f", "-y", "-o", dir / "trace", "-e", std::string("trace=") + call},
                                {tool, "--store", dir / "store", "apply", dir / "request.json"}));
      ASSERT_EQ(traced.status, 0) << traced.output;
      const std::string store = dir / "store";
      points = call_numbers(dir / "trace", call,
                            [&](const std::string& line) { return line.find(store) == std::string::npos; });
    }
    if (std::string_view(call) == "renameat2" || std::string_view(call) == "fsync") {
      EXPECT_GE(points.size(), 3u) << call;
    }
    for (int n : points) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
      testing::TempDir dir;
      setup_in(dir.path());
      const core::Digest old_origin = digest_of(origin_);
      const std::string request = dir / "request.json";
      testing::write_file(request, request_json(request_));
      const std::string store = dir / "store";
      auto crashed = testing::run_command(testing::under_strace(
          {"-f", "-o", "/dev/null", "-e", std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(n)},
          {tool, "--store", store, "apply", request}));
      ASSERT_EQ(crashed.status, 128 + SIGKILL) << crashed.output;
      std::optional<Journal> journal;
      if (fs::exists(request_.journal)) journal = read_journal();
      if (!journal) {
        EXPECT_EQ(digest_of(origin_), old_origin);
      }

      auto resumed = testing::run_command({tool, "--store", store, "apply", request});
      ASSERT_EQ(resumed.status, 0) << resumed.output;
      Journal done = read_journal();
      EXPECT_TRUE(done.complete);
      if (journal) {
        EXPECT_EQ(done.backup, journal->backup);
      }
      EXPECT_EQ(resumed.output,
                "{\"backup\":\"" + done.backup + "\",\"digest\":\"" + request_.merged_digest.to_hex() + "\"}");
      EXPECT_EQ(digest_of(origin_), request_.merged_digest);
      EXPECT_EQ(digest_of(done.backup), old_origin);
    }
  }
}

// Every step beside the origin works relative to the one descriptor of its
// parent, the verification captures and the staging restore included: no
// call names anything in there by a path, which a renamed ancestor could
// send elsewhere between the verification and the swap.
TEST_F(ApplyTest, StepsBesideTheOriginGoThroughTheParentDescriptor) {
  const std::string tool = testing::built_beside("verdanook-workspace");
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "verdanook-workspace is not built";
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  const std::string request = root_ + "/request.json", trace = root_ + "/trace";
  testing::write_file(request, request_json(request_));
  auto traced = testing::run_command(testing::under_strace({"-f", "-o", trace, "-e", "trace=%file"},
                                                           {tool, "--store", root_ + "/store", "apply", request}));
  ASSERT_EQ(traced.status, 0) << traced.output;
  EXPECT_EQ(digest_of(origin_), request_.merged_digest);

  const std::string inside[] = {"\"" + parent_ + "/", "\"" + fs::canonical(parent_).string() + "/"};
  std::ifstream log(trace);
  std::string line;
  int calls = 0;
  while (std::getline(log, line)) {
    ++calls;
    for (const std::string& prefix : inside) EXPECT_EQ(line.find(prefix), std::string::npos) << line;
  }
  EXPECT_GT(calls, 0);
}

// The directory a traced rename moved its entry into, as strace -y shows
// descriptors (links resolved); nullopt for a failed rename or another call.
std::optional<std::string> rename_destination(const std::string& line) {
  static const std::regex at(R"re(^renameat2?\(\d+<[^>]*>, "[^"]*", \d+<([^>]*)>, "([^"]*)".*\) += 0$)re");
  static const std::regex plain(R"re(^rename\("[^"]*", "([^"]*)"\) += 0$)re");
  std::smatch m;
  if (std::regex_match(line, m, at)) return fs::path(m[1].str() + "/" + m[2].str()).parent_path().string();
  if (std::regex_match(line, m, plain)) return testing::real_path(fs::path(m[1].str()).parent_path().string());
  return std::nullopt;
}

// What a traced fsync synced, "" for any other call.
std::string synced_path(const std::string& line) {
  if (!line.starts_with("fsync(") && !line.starts_with("fdatasync(")) return "";
  const std::vector<std::string> events = testing::sync_and_rename_events({line});
  return events.empty() ? "" : events.front();
}

// Each rename outside the store is followed, before anything else changes or
// syncs, by a sync of the directory it moved into. Until then a power loss
// can bring back that directory's old entries: for the move of the
// replacement into place, that leaves the merged tree in neither directory
// once the staging directory is synced.
TEST_F(ApplyTest, EveryRenameIsSyncedAtItsDestinationBeforeAnythingElse) {
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  use_journal_directory();
  const testing::Trace trace = trace_apply(root_ + "/trace");
  ASSERT_EQ(trace.status, 0) << trace.output;
  const std::string store = testing::real_path(root_ + "/store") + "/";
  std::vector<std::string> destinations;
  for (size_t i = 0; i < trace.calls.size(); ++i) {
    const std::optional<std::string> destination = rename_destination(trace.calls[i]);
    if (!destination || (*destination + "/").starts_with(store)) continue;
    destinations.push_back(*destination);
    size_t next = i + 1;
    while (next < trace.calls.size() && trace.calls[next].starts_with("openat(")) ++next;
    ASSERT_LT(next, trace.calls.size()) << trace.calls[i];
    EXPECT_EQ(synced_path(trace.calls[next]), *destination) << trace.calls[i] << "\nis followed by\n"
                                                            << trace.calls[next];
  }
  // The restore into staging, the journal, the origin to the backup, the
  // replacement to the origin, the completed journal.
  const std::string parent = testing::real_path(parent_);
  EXPECT_EQ(destinations, (std::vector<std::string>{read_journal().staging, journal_directory(), parent, parent,
                                                    journal_directory()}));
}

// A rerun acts only on a journal that a power loss can no longer take back.
// Killed at the sync of the journal's directory, with the journal already
// renamed into place, the next run syncs that directory before its first
// rename (journal not complete: it swaps) or before printing the receipt
// (complete: that one sync is all it does).
TEST_F(ApplyTest, RerunSyncsTheJournalDirectoryBeforeActing) {
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  // Which of the probe's fsyncs sync the journal's directory: found by
  // tracing one run of the same scenario.
  std::vector<int> journal_syncs;
  {
    use_journal_directory();
    const std::string log = root_ + "/numbering";
    const testing::Trace traced = trace_apply(log);
    ASSERT_EQ(traced.status, 0) << traced.output;
    const std::string synced = "<" + journal_directory() + ">)";
    journal_syncs =
        call_numbers(log, "fsync", [&](const std::string& line) { return line.find(synced) != std::string::npos; });
    ASSERT_EQ(journal_syncs.size(), 2u);  // the journal written, then completed
  }
  struct Case {
    const char* name;
    size_t killed_at;  // index into journal_syncs
    bool complete;
  } cases[] = {
      {"journal written, nothing moved", 0, false},
      {"journal completed", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    setup_in(dir.path());
    use_journal_directory();
    const core::Digest old_origin = digest_of(origin_);
    const testing::Trace killed = trace_apply(
        root_ + "/killed", {"-e", "inject=fsync:signal=KILL:when=" + std::to_string(journal_syncs[c.killed_at])});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;
    ASSERT_EQ(read_journal().complete, c.complete);
    if (!c.complete) {
      EXPECT_EQ(digest_of(origin_), old_origin);
    }

    const testing::Trace rerun = trace_apply(root_ + "/rerun");
    ASSERT_EQ(rerun.status, 0) << rerun.output;
    // What the rerun did before its first rename or the receipt.
    std::vector<std::string> before;
    std::string acted;
    for (const std::string& line : rerun.calls) {
      if (line.starts_with("openat(")) continue;
      if (line.starts_with("rename") || line.find(R"({\"backup\")") != std::string::npos) {
        acted = line;
        break;
      }
      before.push_back(line);
    }
    if (c.complete) {
      EXPECT_TRUE(acted.starts_with("write(")) << acted;
      ASSERT_EQ(before.size(), 1u) << ::testing::PrintToString(before);
      EXPECT_EQ(synced_path(before[0]), journal_directory());
    } else {
      EXPECT_TRUE(acted.starts_with("renameat2(")) << acted;
      EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const std::string& line) {
        return synced_path(line) == journal_directory();
      })) << ::testing::PrintToString(before);
    }
    const Journal done = read_journal();
    EXPECT_TRUE(done.complete);
    EXPECT_EQ(digest_of(origin_), request_.merged_digest);
    EXPECT_EQ(digest_of(done.backup), old_origin);
  }
}

// As nobody, a directory can only move to another parent when it is
// writable; a read-only origin root must still be swapped in and end with
// its own bits.
struct NobodyApply {
  ApplyTest* test;
  std::string store_root;
  ApplyRequest request;
};

bool apply_as_nobody(void* context) {
  auto* c = static_cast<NobodyApply*>(context);
  auto store = core::ObjectStore::open(c->store_root);
  if (!store) return false;
  auto r = apply(*store, c->request);
  if (!r) std::fprintf(stderr, "apply as nobody: %s\n", r.error().message().c_str());
  return r.has_value();
}

TEST_F(ApplyTest, ReadOnlyOriginRootAsNobody) {
  if (!testing::is_root()) GTEST_SKIP() << testing::machine_reason("needs root to switch to nobody");
  testing::TempDir dir;
  setup_in(dir.path(), 0555);
  ASSERT_EQ(testing::run_command({"chown", "-R", "nobody:nogroup", dir.path()}).status, 0);
  NobodyApply context{this, dir.path() + "/store", request_};
  ASSERT_EQ(testing::run_as_nobody(apply_as_nobody, &context), 0);
  struct stat st;
  ASSERT_EQ(::stat(origin_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(digest_of(origin_), request_.merged_digest);

  // Interrupted after the origin moved aside, with a read-only staged root.
  set_incomplete();
  Journal j = read_journal();
  fs::rename(origin_, j.replacement);
  ASSERT_EQ(::chmod(j.replacement.c_str(), 0555), 0);
  ASSERT_EQ(::chown(request_.journal.c_str(), testing::nobody_uid(), testing::nogroup_gid()), 0);
  ASSERT_EQ(testing::run_as_nobody(apply_as_nobody, &context), 0);
  ASSERT_EQ(::stat(origin_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(read_journal().complete);
}

}  // namespace
}  // namespace verdanook::workspace
