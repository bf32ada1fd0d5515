// The program itself, run as a child: exit statuses, streams and records.
#include "workspace/cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/error.h"
#include "core/snapshot.h"
#include "tests/support/testing.h"

extern char** environ;

namespace verdanook::workspace {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string program() { return VERDANOOK_WORKSPACE_PROGRAM; }

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool with stdin from `input` (or /dev/null) and its two output
// streams captured apart.
ToolRun run_tool(const testing::TempDir& dir, const std::vector<std::string>& args, const std::string& input = "") {
  const std::string out_path = dir / ".out", err_path = dir / ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{program()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid;
  ToolRun r;
  if (int rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ); rc != 0) {
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = testing::read_file(out_path);
  r.err = testing::read_file(err_path);
  return r;
}

std::string error_line(const std::string& text) { return std::string(kProgramName) + ": " + text + "\n"; }

// The "digest" value of a Captured record.
std::string digest_of(const std::string& record) {
  const std::string key = R"({"digest":")";
  return record.starts_with(key) ? record.substr(key.size(), 64) : "";
}
std::string snapshot_of(const std::string& record) {
  const std::string key = R"(","snapshot":)";
  const size_t at = record.find(key);
  return at == std::string::npos ? "" : record.substr(at + key.size(), record.size() - at - key.size() - 1);
}

class CliTest : public ::testing::Test {
 protected:
  std::string store() const { return dir_ / "store"; }
  testing::TempDir dir_;
};

TEST_F(CliTest, CommandLineTable) {
  const std::string s = store();
  const std::string d64 = std::string(64, 'a'), d63 = std::string(63, 'a');
  enum Stream { Out, Err };
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream stream;
    std::string contains;
  };
  const Case cases[] = {
      {{}, 2, Err, "Usage:"},
      {{"help"}, 0, Out, "Usage:"},
      {{"-h"}, 0, Out, "--store"},
      {{"--help"}, 0, Out, "--store"},
      {{"--store", s, "help"}, 0, Out, "capture"},
      {{"help", "restore"}, 0, Out, "SNAPSHOT DESTINATION"},
      {{"--store", s, "restore", "-h"}, 0, Out, "SNAPSHOT DESTINATION"},
      {{"--store", s, "review", "--help"}, 0, Out, "--choices"},
      {{"capture", "x", "--store", s}, 2, Err, "--store must come before the subcommand"},
      {{"capture", "x"}, 2, Err, "--store"},
      {{"--store", s}, 2, Err, "Usage:"},
      {{"--store", s, "frobnicate", "x"}, 2, Err, "unrecognized subcommand 'frobnicate'"},
      {{"--store", s, "capture", "a", "b"}, 2, Err, "b"},
      {{"--store", s, "capture"}, 2, Err, "SOURCE"},
      {{"--store", s, "restore", d63, "dst"}, 2, Err, core::Error::invalid_digest(d63).message()},
      {{"--store", s, "pack", d64 + "a"}, 2, Err, "invalid SHA-256 digest"},
      {{"--store", s, "review", d64, d64, "zz"}, 2, Err, "invalid SHA-256 digest"},
      {{"--store", s, "review", d64, d64, d64, "--choices"}, 2, Err, "--choices"},
      {{"--store", s, "--verbose", "capture", "x"}, 2, Err, "--verbose"},
      {{"--store", s, "pack", d64},
       1,
       Err,
       error_line(core::Error::missing_object(*core::Digest::from_str(d64)).message())},
      {{"--store", s, "restore", std::string(64, 'A'), "dst"},
       1,
       Err,
       error_line(core::Error::missing_object(*core::Digest::from_str(d64)).message())},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    const ToolRun r = run_tool(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << what;
    const std::string& shown = c.stream == Out ? r.out : r.err;
    const std::string& quiet = c.stream == Out ? r.err : r.out;
    EXPECT_THAT(shown, HasSubstr(c.contains)) << what;
    EXPECT_EQ(quiet, "") << what;
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.contains) << what;  // exactly the one line
    }
  }
}

TEST_F(CliTest, CaptureRecordIsTheStoredSnapshotWithoutNewline) {
  testing::make_dirs(dir_ / "src/node_modules/pkg");
  testing::write_file(dir_ / "src/node_modules/pkg/index.js", "x");
  testing::write_file(dir_ / "src/a", "a\n");
  const ToolRun r = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '}');
  const std::string digest = digest_of(r.out), snapshot = snapshot_of(r.out);
  EXPECT_EQ(digest, core::Digest::of_bytes(snapshot).to_hex());
  EXPECT_EQ(testing::read_file(store() + "/objects/sha256/" + digest.substr(0, 2) + "/" + digest.substr(2)), snapshot);
  EXPECT_THAT(snapshot, HasSubstr(R"("path":"node_modules/pkg/index.js")"));
}

TEST_F(CliTest, RestoreIntoAnExistingFolderFailsWithTheCoreLine) {
  testing::make_dirs(dir_ / "src");
  testing::write_file(dir_ / "src/f", "f");
  const ToolRun captured = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const std::string dst = dir_ / "dst";
  testing::make_dirs(dst);
  const ToolRun r = run_tool(dir_, {"--store", store(), "restore", digest_of(captured.out), dst});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line(core::Error::invalid_snapshot("restore destination already exists: " + dst).message()));
  EXPECT_EQ(r.out, "");

  const ToolRun ok = run_tool(dir_, {"--store", store(), "restore", digest_of(captured.out), dir_ / "fresh"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(testing::read_file(dir_ / "fresh/f"), "f");
}

TEST_F(CliTest, PackThenUnpackIntoAnotherStore) {
  testing::make_dirs(dir_ / "src/d");
  testing::write_file(dir_ / "src/d/f", std::string(100000, 'z'));
  testing::write_file(dir_ / "src/g", "same");
  testing::write_file(dir_ / "src/h", "same");
  const ToolRun captured = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const ToolRun packed = run_tool(dir_, {"--store", store(), "pack", digest_of(captured.out)});
  ASSERT_EQ(packed.status, 0) << packed.err;
  testing::write_file(dir_ / "p.tar", packed.out);

  const ToolRun unpacked = run_tool(dir_, {"--store", dir_ / "other", "unpack", dir_ / "copy"}, dir_ / "p.tar");
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(unpacked.out, captured.out);
  EXPECT_EQ(testing::read_file(dir_ / "copy/d/f"), std::string(100000, 'z'));
}

TEST_F(CliTest, UnpackStoresTheSnapshotOnlyAfterRestoring) {
  testing::make_dirs(dir_ / "src");
  testing::write_file(dir_ / "src/f", "f");
  const ToolRun captured = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const ToolRun packed = run_tool(dir_, {"--store", store(), "pack", digest_of(captured.out)});
  testing::write_file(dir_ / "p.tar", packed.out);
  testing::make_dirs(dir_ / "taken");

  const ToolRun r = run_tool(dir_, {"--store", dir_ / "other", "unpack", dir_ / "taken"}, dir_ / "p.tar");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith(error_line("invalid tree snapshot: ").substr(0, 40)));
  const std::string digest = digest_of(captured.out);
  EXPECT_NE(::access((dir_ / "other/objects/sha256/" + digest.substr(0, 2) + "/" + digest.substr(2)).c_str(), F_OK), 0);
}

TEST_F(CliTest, StoredObjectThatIsNoSnapshotGivesTheBareJsonMessage) {
  testing::make_dirs(dir_ / "src");
  testing::write_file(dir_ / "src/f", "[1,");
  ASSERT_EQ(run_tool(dir_, {"--store", store(), "capture", dir_ / "src"}).status, 0);
  const std::string expected = error_line(core::TreeSnapshot::from_json("[1,").error().json_cause()->message());
  for (const char* command : {"restore", "pack"}) {
    std::vector<std::string> args{"--store", store(), command, core::Digest::of_bytes("[1,").to_hex()};
    if (std::string_view(command) == "restore") args.push_back(dir_ / "dst");
    const ToolRun r = run_tool(dir_, args);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, expected) << command;
    EXPECT_EQ(r.out, "") << command;
  }
}

TEST_F(CliTest, ArchiveFaultsAndStreamFailuresArePrinted) {
  testing::write_file(dir_ / "junk.tar", std::string(1024, '\0'));
  const ToolRun empty = run_tool(dir_, {"--store", store(), "unpack", dir_ / "out"}, dir_ / "junk.tar");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, error_line("invalid workspace archive: manifest missing"));

  testing::write_file(dir_ / "short.tar", std::string(100, 'x'));
  const ToolRun short_input = run_tool(dir_, {"--store", store(), "unpack", dir_ / "out"}, dir_ / "short.tar");
  EXPECT_EQ(short_input.status, 1);
  EXPECT_EQ(short_input.err, error_line("unexpected end of archive"));
  EXPECT_NE(::access((dir_ / "out").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace verdanook::workspace
