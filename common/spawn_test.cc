#include "common/spawn.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

Output run_sh(const std::string& script, SpawnOptions options = {}, std::string_view input = {}) {
  options.argv = {"/bin/sh", "-c", script};
  auto out = run_collect(std::move(options), input);
  EXPECT_TRUE(out.has_value()) << (out ? "" : os_error_text(out.error().code));
  return out ? *out : Output{};
}

TEST(SpawnTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 1", true, 1, 0},
      {"exit 127", true, 127, 0},
      {"exit 255", true, 255, 0},
      {"kill -TERM $$", false, 0, SIGTERM},
      {"kill -KILL $$", false, 0, SIGKILL},
  };
  for (const auto& c : cases) {
    Output out = run_sh(c.script);
    EXPECT_EQ(out.status.exited, c.exited) << c.script;
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
    EXPECT_EQ(out.status.success(), c.exited && c.code == 0) << c.script;
  }
}

TEST(SpawnTest, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  SpawnOptions options;
  options.working_directory = dir.path();
  options.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  Output out = run_sh("pwd; echo \"$ONLY\"; env | grep -c . ", options);
  // sh itself may add PWD/SHLVL; ONLY must come through and HOME must not.
  EXPECT_EQ(out.out.substr(0, out.out.find('\n')), dir.path());
  EXPECT_NE(out.out.find("\nthis\n"), std::string::npos);
  Output home = run_sh("echo \"[$HOME]\"", options);
  EXPECT_EQ(home.out, "[]\n");
}

TEST(SpawnTest, BigOutputsOnBothPipesAndInput) {
  // 4 MiB on each pipe, interleaved, far beyond a pipe's buffer: reading
  // one to its end before the other would stall both sides.
  Output out = run_sh("head -c 4194304 /dev/zero | tr '\\0' a & head -c 4194304 /dev/zero | tr '\\0' b >&2; wait");
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out, std::string(4194304, 'a'));
  EXPECT_EQ(out.err, std::string(4194304, 'b'));

  // Input larger than a pipe's buffer while the child echoes it back.
  std::string input(3 * 1024 * 1024, 'x');
  input += "end";
  SpawnOptions options;
  options.stdin_mode = StreamMode::Pipe;
  Output cat = run_sh("cat; cat /dev/null >&2", options, input);
  EXPECT_TRUE(cat.status.success());
  EXPECT_EQ(cat.out, input);
}

TEST(SpawnTest, ChildThatStopsReadingDoesNotHurtUs) {
  SpawnOptions options;
  options.stdin_mode = StreamMode::Pipe;
  Output out = run_sh("echo bye; exit 3", options, std::string(1 << 20, 'x'));
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.out, "bye\n");
  ASSERT_TRUE(out.input_error.has_value());
  EXPECT_EQ(os_error_text(out.input_error->code), "Broken pipe (os error 32)");

  Output all_read = run_sh("cat >/dev/null", options, std::string(1 << 20, 'x'));
  EXPECT_TRUE(all_read.status.success());
  EXPECT_FALSE(all_read.input_error.has_value());
}

// Output past a limit is read and dropped, so the child still runs to its end.
TEST(SpawnTest, LimitsKeepTheStartAndDrainTheRest) {
  auto out = run_collect({.argv = {"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; printf abcdef; exit 4"}}, {},
                         CollectLimits{.max_out = 4, .max_err = 0});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 4);
  EXPECT_EQ(out->out, "abcd");
  EXPECT_TRUE(out->out_overflow);
  EXPECT_EQ(out->err, "");
  auto exact = run_collect({.argv = {"/bin/sh", "-c", "printf abcd"}}, {}, CollectLimits{.max_out = 4});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->out, "abcd");
  EXPECT_FALSE(exact->out_overflow);
}

// With end_past_max_out, output past the limit ends the run there: the
// child is killed (the writer it started with it, through the group or
// through the closed pipe) long before it would have finished on its own.
TEST(SpawnTest, EndPastMaxOutKillsTheChild) {
  for (const bool group : {true, false}) {
    SpawnOptions options{.argv = {"/bin/sh", "-c", "head -c 4294967296 /dev/zero; echo finished >&2"},
                         .new_process_group = group};
    auto out = run_collect(std::move(options), {}, CollectLimits{.max_out = 4, .end_past_max_out = true});
    ASSERT_TRUE(out) << group;
    EXPECT_FALSE(out->status.exited) << group;
    EXPECT_EQ(out->status.signal, SIGKILL) << group;
    EXPECT_EQ(out->out, std::string(4, '\0')) << group;
    EXPECT_TRUE(out->out_overflow) << group;
    EXPECT_EQ(out->err, "") << group;
  }
}

TEST(SpawnTest, StderrToStdoutAndNullStreams) {
  SpawnOptions options;
  options.stderr_to_stdout = true;
  Output out = run_sh("echo one; echo two >&2", options);
  EXPECT_EQ(out.out, "one\ntwo\n");
  EXPECT_EQ(out.err, "");
  Output in = run_sh("cat; echo done");  // stdin is /dev/null by default
  EXPECT_EQ(in.out, "done\n");
}

TEST(SpawnTest, NoDescriptorOfOursLeaks) {
  testing::TempDir dir;
  UniqueFd low(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd high(::fcntl(low.get(), F_DUPFD_CLOEXEC, 200));
  ASSERT_TRUE(high.valid());
  // Not even what the test runner let us inherit passes on.
  const std::set<int> allowed = {0, 1, 2};
  Output out = run_sh("ls /proc/self/fd");
  std::istringstream lines(out.out);
  std::string line;
  int unexpected = 0;
  while (std::getline(lines, line)) unexpected += allowed.count(std::stoi(line)) == 0;
  EXPECT_EQ(unexpected, 1) << out.out;  // only ls's own directory descriptor
  EXPECT_EQ(out.out.find("200\n"), std::string::npos);
}

// Our own descriptors that are not close-on-exec (an inherited one our
// start-up sweep missed, say) stay with us; those passed on purpose arrive
// at 3, 4, … in order, whatever their numbers here.
TEST(SpawnTest, OnlyTheStandardStreamsAndPassedDescriptorsReachTheChild) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "first\n");
  testing::write_file(dir / "b", "second\n");
  UniqueFd leaky(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));  // no close-on-exec
  UniqueFd high(::fcntl(leaky.get(), F_DUPFD, 300));
  UniqueFd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd b(::open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd b_at_3(::fcntl(b.get(), F_DUPFD_CLOEXEC, 0));  // a source on a target number
  ASSERT_TRUE(leaky.valid() && high.valid() && a.valid() && b_at_3.valid());
  SpawnOptions options;
  options.pass_fds = {b_at_3.get(), a.get()};
  Output out = run_sh("cat <&3; cat <&4; cd /proc/self/fd && echo *", options);
  // The shell's glob reads the directory through one descriptor of its own.
  EXPECT_EQ(out.out, "second\nfirst\n0 1 2 3 4 5\n");
  Output alone = run_sh("cd /proc/self/fd && echo *");
  EXPECT_EQ(alone.out, "0 1 2 3\n");
}

TEST(SpawnTest, SigpipeIsDefaultInTheChild) {
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // yes writes forever into a pipe whose reader (head) leaves at once.
  // `yes` writes into a pipe whose reader leaves at once: it must die by
  // SIGPIPE (status 141), not see EPIPE and exit 1.
  Output out = run_sh("(yes; echo status=$? >&2) | true");
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_NE(out.err.find("status=141"), std::string::npos) << out.err;
}

TEST(SpawnTest, ProgramNotFoundAndReapedChild) {
  SpawnOptions options;
  options.argv = {"verdanook-no-such-program"};
  auto child = spawn(options);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().code, ENOENT);

  options.argv = {"true"};
  auto started = spawn(options);
  ASSERT_TRUE(started.has_value());
  auto status = started->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  auto again = started->wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->success());
  auto killed = started->kill(SIGTERM);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().code, ESRCH);
}

TEST(SpawnTest, TryWaitAndKill) {
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  options.new_process_group = true;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill(SIGKILL).has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(SpawnPty, RunsOnTheTerminalAndReportsAFailedStart) {
  PtyOptions options;
  options.argv = {"/bin/sh", "-c", "stty size; [ $(ps -o sid= -p $$) -eq $$ ] && echo leader"};
  options.rows = 33;
  options.columns = 77;
  auto pty = spawn_pty(options);
  ASSERT_TRUE(pty) << pty.error().message();
  std::string out;
  char buf[256];
  for (int i = 0; i < 3000; ++i) {  // bounded: the shell's output, then EIO
    ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno == EAGAIN) {
      ::usleep(10000);
      continue;
    }
    if (n <= 0) break;
  }
  EXPECT_EQ(out, "33 77\r\nleader\r\n");
  auto status = pty->child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  options.argv = {"/nonexistent/program"};
  auto missing = spawn_pty(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  options.argv = {"/bin/true"};
  options.working_directory = "/nonexistent";
  EXPECT_EQ(spawn_pty(options).error().code, ENOENT);
}

}  // namespace
}  // namespace verdanook::common
