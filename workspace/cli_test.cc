// The program itself, run as a child: exit statuses, streams and records.
#include "workspace/cli.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_read.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/snapshot.h"
#include "tests/support/testing.h"
#include "workspace/apply.h"

// Declared here so posix_spawn below hands the child this process's current environment, including
// any PATH or TMPDIR that ScopedEnv has set.
extern char** environ;

namespace verdanook::workspace {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path of the built tool comes from the VERDANOOK_WORKSPACE_PROGRAM macro, so every test runs
// the real program as a child process.
std::string program() { return VERDANOOK_WORKSPACE_PROGRAM; }

// status stays -1 when the child could not be started, and err then holds "spawn failed".
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Starts the tool with stdin from `input` (or /dev/null), stdout to
// `out_path` and stderr to dir/.err; -1 when it cannot start.
pid_t start_tool(const testing::TempDir& dir, const std::vector<std::string>& args, const std::string& input,
                 const std::string& out_path) {
  // Standard error always goes to dir/.err. O_TRUNC empties it, so each run reads only its own
  // messages.
  const std::string err_path = dir / ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty `input` means /dev/null, so a tool that reads standard input sees end of file at once
  // instead of inheriting the test's stdin.
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{program()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // posix_spawn takes non-const char pointers, so these point into `argv`, which must stay alive
  // until the call returns.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // The signals a test sends act as for a tool started from a terminal, even
  // when this test runs with them ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // The default actions are restored only for these three signals, which are the ones the review
  // test sends.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // posix_spawnattr_setsigdefault has no effect unless this flag is set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  // raw[0] is a full path and posix_spawn does no PATH search. The PATH the child inherits matters
  // only to programs the tool starts, such as the fake git.
  const int rc = ::posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns an error number rather than setting errno, so any failure collapses into
  // -1. Both attribute objects are destroyed whatever the outcome.
  return rc == 0 ? pid : -1;
}

// Exit status, or 128 + the signal that ended it.
int wait_status(pid_t pid) {
  int status = 0;
  // Retries until waitpid reports the child, for example after a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // Follows the shell's convention: a child ended by SIGTERM (15) reports 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the tool with stdin from `input` (or /dev/null) and its two output
// streams captured apart (stdout to `out_path` when one is given).
ToolRun run_tool(const testing::TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
                 const std::string& out_path = "") {
  const std::string captured_out = dir / ".out";
  ToolRun r;
  // Without an explicit out_path, standard output is captured into dir/.out.
  const pid_t pid = start_tool(dir, args, input, out_path.empty() ? captured_out : out_path);
  if (pid < 0) {
    r.err = "spawn failed";
    return r;
  }
  r.status = wait_status(pid);
  // When stdout went to a given path (a terminal or /dev/full), r.out stays empty. The terminal's
  // bytes are read with Terminal::written instead.
  if (out_path.empty()) r.out = testing::read_file(captured_out);
  r.err = testing::read_file(dir / ".err");
  return r;
}

// The exact form of a failed operation's single stderr line, including its line feed.
std::string error_line(const std::string& text) { return std::string(kProgramName) + ": " + text + "\n"; }

// The "digest" value of a Captured record.
std::string digest_of(const std::string& record) {
  const std::string key = R"({"digest":")";
  // Takes the 64 hex characters that follow the leading key, and returns empty when the record
  // does not start with it.
  return record.starts_with(key) ? record.substr(key.size(), 64) : "";
}
std::string snapshot_of(const std::string& record) {
  const std::string key = R"(","snapshot":)";
  const size_t at = record.find(key);
  // Returns everything after the key except the record's last character, its closing brace. For
  // {"digest":"…","snapshot":{…}} this yields the inner {…} alone.
  return at == std::string::npos ? "" : record.substr(at + key.size(), record.size() - at - key.size() - 1);
}

class CliTest : public ::testing::Test {
 protected:
  // The store lies inside the temporary directory but is not created here, so tests can check
  // whether the tool made it.
  std::string store() const { return dir_ / "store"; }
  testing::TempDir dir_;
};

TEST_F(CliTest, CommandLineTable) {
  const std::string s = store();
  // d64 has a digest's length. d63 is one character short, so it fails digest parsing during
  // argument parsing.
  const std::string d64 = std::string(64, 'a'), d63 = std::string(63, 'a');
  enum Stream { Out, Err };
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream stream;
    std::string contains;
  };
  // Each case gives arguments, an exit status and the stream that must contain the text; the other
  // stream must stay empty. The uppercase-hex case expects the same missing object as the
  // lowercase digest, so the parser folds case.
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
    // A readable rendering of the arguments, attached to each failed expectation.
    for (const std::string& a : c.args) what += a + " ";
    const ToolRun r = run_tool(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << what;
    const std::string& shown = c.stream == Out ? r.out : r.err;
    const std::string& quiet = c.stream == Out ? r.err : r.out;
    EXPECT_THAT(shown, HasSubstr(c.contains)) << what;
    EXPECT_EQ(quiet, "") << what;
    // For a failed operation the text is a whole error_line, so stderr must equal it exactly: one
    // line and nothing else.
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.contains) << what;  // exactly the one line
    }
  }
}

// The help names every subcommand and describes none.
TEST_F(CliTest, HelpNamesEverySubcommand) {
  const ToolRun r = run_tool(dir_, {"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"capture", "restore", "pack", "unpack", "review", "apply", "help"}) {
    SCOPED_TRACE(name);
    // Each subcommand must start a help line that is indented by two spaces.
    const size_t at = r.out.find(std::string("\n  ") + name);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Skips the line feed and the two spaces, then keeps the rest of that line. Only spaces may
    // follow the name; for "\n  pack\n" the line is just "pack".
    const std::string line = r.out.substr(at + 3, r.out.find('\n', at + 1) - at - 3);
    EXPECT_EQ(line.find_first_not_of(' ', std::strlen(name)), std::string::npos) << line;
  }
}

// Inputs that are not there fail with their path, before the store is made.
TEST_F(CliTest, MissingInputsAreNamedAndMakeNoStore) {
  const std::string missing = dir_ / "nonexistent";
  // apply's unreadable request is reported as a bare IoError message, while capture's missing
  // source is wrapped by core::Error::io. The cases below expect whichever form their command
  // produces.
  const auto io = [](int code, const std::string& path) { return common::IoError::at_path(code, path).message(); };
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"capture", missing}, core::Error::io(common::IoError::at_path(ENOENT, missing)).message()},
      {{"capture", missing + "/below"},
       core::Error::io(common::IoError::at_path(ENOENT, missing + "/below")).message()},
      {{"apply", missing + ".json"}, io(ENOENT, missing + ".json")},
      {{"apply", "/dev/null/request.json"}, io(ENOTDIR, "/dev/null/request.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"--store", store()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = run_tool(dir_, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_line(c.text));
    EXPECT_EQ(r.out, "");
    // These inputs are checked before the store is opened, so a failure must leave no store
    // directory behind.
    EXPECT_FALSE(testing::exists(store()));
  }
  // The choices file is read once the trees are loaded, so with the store.
  testing::make_dirs(dir_ / "src");
  // A capture of an empty tree supplies a valid digest, and review then uses it as all three
  // trees.
  const ToolRun captured = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const std::string d = digest_of(captured.out);
  const ToolRun r = run_tool(dir_, {"--store", store(), "review", d, d, d, "--choices", missing});
  EXPECT_EQ(r.status, 1);
  // This failure comes after the store exists, so only the message is checked, not whether the
  // store was created.
  EXPECT_EQ(r.err, error_line(io(ENOENT, missing)));
}

// A pseudo-terminal in raw mode: what the tool writes to it arrives as is.
struct Terminal {
  // UniqueFd closes both ends when the Terminal goes away, including on the early returns in
  // open().
  common::UniqueFd master, slave;
  std::string path;

  static std::optional<Terminal> open() {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return std::nullopt;
    // The Terminal owns the descriptors from here on, so a failure in the steps below still closes
    // them.
    Terminal t{common::UniqueFd(m), common::UniqueFd(s), {}};
    termios raw;
    if (::tcgetattr(s, &raw) != 0) return std::nullopt;
    ::cfmakeraw(&raw);
    if (::tcsetattr(s, TCSANOW, &raw) != 0) return std::nullopt;
    // The slave's device path, which start_tool opens as the child's stdin or stdout.
    const char* name = ::ttyname(s);
    if (name == nullptr) return std::nullopt;
    t.path = name;
    return t;
  }
  // What has arrived so far, without waiting.
  std::string written() const {
    std::string out;
    char buffer[4096];
    // A zero timeout makes poll return at once. The loop drains whatever the child wrote and stops
    // as soon as nothing is pending.
    pollfd p{master.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
      // A read of 0 or an error also ends the loop, so a closed or failing master cannot spin.
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
};

// An archive is never written to or awaited from a terminal, as tar refuses
// to; a record there ends its line.
TEST_F(CliTest, TerminalsGetNoArchiveAndWholeLines) {
  auto terminal = Terminal::open();
  // openpty sets errno on failure, and that is what the skip message reports.
  if (!terminal) GTEST_SKIP() << "no pseudo-terminal: " << common::os_error_text(errno);
  testing::make_dirs(dir_ / "src");
  const std::string other = dir_ / "other";
  // No object has this digest, but the terminal refusal must come first: `other` must not exist
  // afterwards, so the store is never opened.
  const std::string d = std::string(64, 'a');
  struct Case {
    std::vector<std::string> args;
    bool input;  // the terminal on standard input, else on standard output
    std::string err;
  } cases[] = {
      {{"--store", other, "pack", d}, false, error_line(std::string(kPackToTerminal))},
      {{"--store", other, "unpack", dir_ / "dst"}, true, error_line(std::string(kUnpackFromTerminal))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    // unpack gets the terminal as standard input and pack gets it as standard output.
    const ToolRun r = c.input ? run_tool(dir_, c.args, terminal->path) : run_tool(dir_, c.args, "", terminal->path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Nothing at all may reach the terminal, archive bytes included.
    EXPECT_EQ(terminal->written(), "");
    EXPECT_FALSE(testing::exists(other));
    EXPECT_FALSE(testing::exists(dir_ / "dst"));
  }
  const ToolRun piped = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  // The same tree captured into the same store yields the same record, so the only difference
  // between the runs is where stdout goes.
  const ToolRun shown = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"}, "", terminal->path);
  ASSERT_EQ(shown.status, 0) << shown.err;
  // On a terminal the record is followed by one line feed; into a file it is not.
  EXPECT_EQ(terminal->written(), piped.out + "\n");
}

TEST_F(CliTest, CaptureRecordIsTheStoredSnapshotWithoutNewline) {
  // The test expects a node_modules entry in the snapshot, so capture's default policy keeps that
  // folder.
  testing::make_dirs(dir_ / "src/node_modules/pkg");
  testing::write_file(dir_ / "src/node_modules/pkg/index.js", "x");
  testing::write_file(dir_ / "src/a", "a\n");
  const ToolRun r = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  // Written to a file, the record ends with its closing brace and has no line feed.
  EXPECT_EQ(r.out.back(), '}');
  const std::string digest = digest_of(r.out), snapshot = snapshot_of(r.out);
  // The digest is the SHA-256 of the snapshot's JSON bytes.
  EXPECT_EQ(digest, core::Digest::of_bytes(snapshot).to_hex());
  // Objects live under objects/sha256/, fanned out by the first two hex characters: digest ab12…
  // is stored at objects/sha256/ab/12….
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
  // The core error names the destination path, and the CLI prints it unchanged after the program
  // name.
  EXPECT_EQ(r.err, error_line(core::Error::invalid_snapshot("restore destination already exists: " + dst).message()));
  EXPECT_EQ(r.out, "");

  // A destination that does not exist yet succeeds, and restore prints no record.
  const ToolRun ok = run_tool(dir_, {"--store", store(), "restore", digest_of(captured.out), dir_ / "fresh"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(testing::read_file(dir_ / "fresh/f"), "f");
}

TEST_F(CliTest, PackThenUnpackIntoAnotherStore) {
  testing::make_dirs(dir_ / "src/d");
  // A 100000-byte file plus two identical contents give the archive both a large object and a
  // shared one.
  testing::write_file(dir_ / "src/d/f", std::string(100000, 'z'));
  testing::write_file(dir_ / "src/g", "same");
  testing::write_file(dir_ / "src/h", "same");
  const ToolRun captured = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const ToolRun packed = run_tool(dir_, {"--store", store(), "pack", digest_of(captured.out)});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // The archive taken from stdout is saved to a file, which becomes unpack's standard input.
  testing::write_file(dir_ / "p.tar", packed.out);

  const ToolRun unpacked = run_tool(dir_, {"--store", dir_ / "other", "unpack", dir_ / "copy"}, dir_ / "p.tar");
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // A brand-new store receives the same snapshot, so unpack prints the capture's record byte for
  // byte.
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

  // The destination already exists, so the restore step of unpack fails.
  const ToolRun r = run_tool(dir_, {"--store", dir_ / "other", "unpack", dir_ / "taken"}, dir_ / "p.tar");
  EXPECT_EQ(r.status, 1);
  // Only a prefix of the expected line is compared, so the rest of the message can vary.
  EXPECT_THAT(r.err, StartsWith(error_line("invalid tree snapshot: ").substr(0, 40)));
  const std::string digest = digest_of(captured.out);
  // The snapshot object is absent from the other store, because unpack stores it only after
  // restoring succeeds.
  EXPECT_NE(::access((dir_ / "other/objects/sha256/" + digest.substr(0, 2) + "/" + digest.substr(2)).c_str(), F_OK), 0);
}

TEST_F(CliTest, StoredObjectThatIsNoSnapshotGivesTheBareJsonMessage) {
  testing::make_dirs(dir_ / "src");
  // The bytes "[1," become an ordinary file object in the store, and that object is not valid
  // snapshot JSON.
  testing::write_file(dir_ / "src/f", "[1,");
  ASSERT_EQ(run_tool(dir_, {"--store", store(), "capture", dir_ / "src"}).status, 0);
  // The printed text is the JSON parser's own message, taken from the cause, without the snapshot
  // error around it.
  const std::string expected = error_line(core::TreeSnapshot::from_json("[1,").error().json_cause()->message());
  for (const char* command : {"restore", "pack"}) {
    // The digest of the bytes "[1,", which names that file object.
    std::vector<std::string> args{"--store", store(), command, core::Digest::of_bytes("[1,").to_hex()};
    if (std::string_view(command) == "restore") args.push_back(dir_ / "dst");
    const ToolRun r = run_tool(dir_, args);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, expected) << command;
    EXPECT_EQ(r.out, "") << command;
  }
}

TEST_F(CliTest, ArchiveFaultsAndStreamFailuresArePrinted) {
  // 1024 zero bytes are two empty tar blocks, the end-of-archive marker. The result is a
  // well-formed archive with no entries, and therefore no manifest.
  testing::write_file(dir_ / "junk.tar", std::string(1024, '\0'));
  const ToolRun empty = run_tool(dir_, {"--store", store(), "unpack", dir_ / "out"}, dir_ / "junk.tar");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, error_line("invalid workspace archive: manifest missing"));

  // 100 bytes is less than one 512-byte tar header, so the stream ends in the middle of a block.
  testing::write_file(dir_ / "short.tar", std::string(100, 'x'));
  const ToolRun short_input = run_tool(dir_, {"--store", store(), "unpack", dir_ / "out"}, dir_ / "short.tar");
  EXPECT_EQ(short_input.status, 1);
  EXPECT_EQ(short_input.err, error_line("unexpected end of archive"));
  // A rejected archive leaves no destination directory.
  EXPECT_NE(::access((dir_ / "out").c_str(), F_OK), 0);
}

TEST_F(CliTest, InputFilesThatAreNoRegularFilesFailWithOneLine) {
  testing::make_dirs(dir_ / "src");
  const ToolRun captured = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const std::string d = digest_of(captured.out);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // One byte over the apply limit.
  testing::write_file(dir_ / "big.json", std::string(kMaxApplyFileBytes + 1, ' '));
  const std::string not_regular(common::kNotRegularFile);
  // The expected text is kFileTooLarge followed by the limit and " bytes".
  const std::string too_large = std::string(common::kFileTooLarge) + std::to_string(kMaxApplyFileBytes) + " bytes";
  struct Case {
    std::string command, path, text;
  } cases[] = {
      // Read whole, /dev/zero ended in std::bad_alloc and a FIFO blocked.
      {"review", "/dev/zero", not_regular},  {"review", dir_ / "fifo", not_regular},
      {"review", dir_ / "src", not_regular}, {"apply", "/dev/zero", not_regular},
      {"apply", dir_ / "fifo", not_regular}, {"apply", dir_ / "big.json", too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path);
    std::vector<std::string> args{"--store", store(), c.command};
    // review needs three digests; the empty tree serves as all of them.
    if (c.command == "review") args.insert(args.end(), {d, d, d, "--choices", c.path});
    if (c.command == "apply") args.push_back(c.path);
    const ToolRun r = run_tool(dir_, args);
    EXPECT_EQ(r.status, 1);
    // These failures carry error code 0, so the message consists of the text and the path.
    EXPECT_EQ(r.err, error_line(common::IoError{0, c.text, c.path}.message()));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, ARecordThatCannotBeWrittenIsTheSystemsIoError) {
  // Every write to /dev/full fails with ENOSPC.
  common::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  FdSink sink(full.get());
  // Calls write_record in this process to check the error's type and code directly.
  auto written = write_record(sink, "{}");
  ASSERT_FALSE(written.has_value());
  const auto* io = std::get_if<common::IoError>(&written.error().value());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, ENOSPC);

  testing::make_dirs(dir_ / "src");
  // The whole program with its stdout on /dev/full: the capture succeeds, but printing its record
  // fails.
  const ToolRun r = run_tool(dir_, {"--store", store(), "capture", dir_ / "src"}, "", "/dev/full");
  EXPECT_EQ(r.status, 1);
  // The system's text followed by "(os error N)", on the usual single line.
  EXPECT_EQ(r.err, error_line("No space left on device (os error " + std::to_string(ENOSPC) + ")"));
}

// Sets environment variables for one test, restoring them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // Records the value a variable had before each set, or nullopt when it was unset.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Restoring in reverse order means a name set twice ends up with its original value, not the
    // intermediate one.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first, it->second->c_str(), 1);
      else ::unsetenv(it->first);
    }
  }

 private:
  // Names are kept as pointers, so they must outlive the ScopedEnv; the callers here pass string
  // literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  // A directory that cannot be opened yields an empty list.
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

// Copies of the user's texts must not outlive a review ended by a signal.
TEST_F(CliTest, ReviewKilledMidMergeLeavesNoMergeDirectory) {
  // Only the first line differs, changed one way in the origin and another in the workspace, so
  // review has a real conflict to merge.
  const std::string trees[3][2] = {{"base", "one\ntwo\nthree\nfour\nfive\nsix\n"},
                                   {"origin", "ONE\ntwo\nthree\nfour\nfive\nsix\n"},
                                   {"ws", "uno\ntwo\nthree\nfour\nfive\nsix\n"}};
  std::vector<std::string> args{"--store", store(), "review"};
  // Digests are appended in baseline, origin, workspace order, the order review takes them.
  for (const auto& [name, text] : trees) {
    testing::make_dirs(dir_ / name);
    testing::write_file(dir_ / name + "/f", text);
    const ToolRun captured = run_tool(dir_, {"--store", store(), "capture", dir_ / name});
    ASSERT_EQ(captured.status, 0) << captured.err;
    args.push_back(digest_of(captured.out));
  }
  // A git that stays until its texts are gone (bounded), so the signal comes
  // while the merge runs.
  testing::make_dirs(dir_ / "bin");
  // The fake git waits while a file named origin exists in its working directory, for at most 1200
  // × 0.05 s = 60 s, so the tool stays mid-merge.
  testing::write_file(dir_ / "bin/git",
                      "#!/bin/sh\ni=0\nwhile [ -e origin ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n",
                      0755);
  const std::string merge_tmp = dir_ / "mergetmp";
  testing::make_dirs(merge_tmp);
  ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", dir_ / "bin" + ":" + (path ? path : ""));
  // TMPDIR points at mergetmp, so the merge's directory appears there, where the test can watch
  // it.
  env.set("TMPDIR", merge_tmp);

  // Each signal gets a fresh run of the same review.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t pid = start_tool(dir_, args, "", dir_ / ".out");
    ASSERT_GT(pid, 0);
    // Wait (generously bounded) until the merge has its directory.
    bool merging = false;
    // Polls every 10 ms for at most 6000 rounds, about 60 s.
    for (int i = 0; i < 6000 && !merging; ++i) {
      merging = !names_in(merge_tmp).empty();
      if (!merging) ::usleep(10'000);
    }
    EXPECT_TRUE(merging);
    ::kill(pid, sig);
    // The tool may clean up, but it must still end by the signal itself, so the status is 128 +
    // sig rather than a normal exit.
    EXPECT_EQ(wait_status(pid), 128 + sig);  // still killed by the signal
    // The merge's copies of the texts are gone once the tool has died.
    EXPECT_EQ(names_in(merge_tmp), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace verdanook::workspace
