#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd_io.h"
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

// grant_out paces stdout: while it waits nothing is read, so a child that
// writes on blocks on its full pipe; `out` is reserved to each grant.
TEST(SpawnTest, GrantOutPacesTheOutput) {
  testing::TempDir dir;
  const std::string done = dir / "done";
  constexpr size_t kSmall = 64 * 1024, kLarge = 4 << 20;
  std::vector<size_t> asked;
  bool done_while_waiting = true;
  CollectLimits limits{.grant_out = [&](size_t wanted) {
    asked.push_back(wanted);
    if (wanted > kSmall) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      done_while_waiting = std::filesystem::exists(done);
    }
    return wanted <= kSmall ? kSmall : kLarge;
  }};
  auto out = run_collect({.argv = {"/bin/sh", "-c", "head -c 1048576 /dev/zero; touch '" + done + "'"}}, {}, limits);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), size_t{1} << 20);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_LE(asked[0], kSmall);
  EXPECT_GT(asked[1], kSmall);
  EXPECT_FALSE(done_while_waiting);
  EXPECT_GE(out->out.capacity(), kLarge);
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

// Streams to files: appended (what was there stays), one file for both or
// one each, created 0600; stdin cannot be one, and a file that cannot be
// opened is the start's error.
TEST(SpawnTest, StreamsAppendedToFiles) {
  testing::TempDir dir;
  testing::write_file(dir / "log", "before\n");
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked" : "spawned");
    SpawnOptions options;
    options.die_with_parent = forked;
    options.argv = {"sh", "-c", "echo out; echo err >&2"};
    options.stdout_mode = StreamMode::File;
    options.stdout_file = dir / "log";
    options.stderr_to_stdout = true;
    auto both = spawn(options);
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_FALSE(both->stdout_fd.valid());
    ASSERT_TRUE(both->wait());

    options.stderr_to_stdout = false;
    options.stdout_file = dir / (forked ? "out-forked" : "out");
    options.stderr_mode = StreamMode::File;
    options.stderr_file = dir / (forked ? "err-forked" : "err");
    auto apart = spawn(options);
    ASSERT_TRUE(apart) << apart.error().message();
    ASSERT_TRUE(apart->wait());
    EXPECT_EQ(testing::read_file(options.stdout_file), "out\n");
    EXPECT_EQ(testing::read_file(options.stderr_file), "err\n");
    EXPECT_EQ(testing::mode_of(options.stderr_file), 0600u);

    options.stderr_file = dir / "missing/err";
    EXPECT_EQ(spawn(options).error().code, ENOENT);
    options.stdin_mode = StreamMode::File;
    EXPECT_EQ(spawn(options).error().code, EINVAL);
  }
  EXPECT_EQ(testing::read_file(dir / "log"), "before\nout\nerr\nout\nerr\n");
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
  struct sigaction ignore{}, old{};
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

// The forked start (die_with_parent) keeps every rule of the spawned one.
TEST(SpawnTest, TheForkedStartKeepsTheStreamsDescriptorsAndErrors) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "passed\n");
  UniqueFd leaky(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));  // no close-on-exec
  ASSERT_TRUE(leaky.valid());
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked" : "spawned");
    UniqueFd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a.valid());
    SpawnOptions options;
    options.die_with_parent = forked;
    options.stdin_mode = StreamMode::Pipe;
    options.argv = {"sh", "-c", "cat; cat <&3; pwd; echo \"$V\"; echo err >&2; cd /proc/self/fd && echo *"};
    options.working_directory = dir.path();
    options.environment = std::vector<std::string>{"V=value"};
    options.pass_fds = {a.get()};
    auto out = run_collect(options, "input\n");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, "input\npassed\n" + dir.path() + "\nvalue\n0 1 2 3 4\n");
    EXPECT_EQ(out->err, "err\n");
    EXPECT_TRUE(out->status.success());

    options = {};
    options.die_with_parent = forked;
    options.stderr_to_stdout = true;
    options.new_process_group = true;
    options.argv = {"sh", "-c", "cat; [ $(ps -o pgid= -p $$) -eq $$ ] && echo leader >&2"};
    out = run_collect(options);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "leader\n");  // stdin was /dev/null

    options.argv = {"verdanook-no-such-program"};
    EXPECT_EQ(spawn(options).error().code, ENOENT);
    options.argv = {dir / "a"};  // not executable
    EXPECT_EQ(spawn(options).error().code, EACCES);
    options.argv = {"true"};
    options.working_directory = dir / "missing";
    EXPECT_EQ(spawn(options).error().code, ENOENT);
  }
}

// A child that dies with the process lives on when the thread that started
// it has ended (a thread that served one request, say).
TEST(SpawnTest, ChildrenThatDieWithTheParentOutliveTheThreadThatStartedThem) {
  for (bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "spawn_pty" : "spawn");
    std::optional<Child> child;
    UniqueFd input, output;
    pid_t starter = -1;
    std::thread([&] {
      starter = ::gettid();
      const std::vector<std::string> argv = {"/bin/sh", "-c", "read line; echo \"got $line\""};
      if (pty) {
        PtyOptions options;
        options.argv = argv;
        options.die_with_parent = true;
        auto started = spawn_pty(options);
        if (!started) return;
        child = std::move(started->child);
        input.reset(::dup(started->master.get()));
        output = std::move(started->master);
      } else {
        SpawnOptions options;
        options.argv = argv;
        options.stdin_mode = StreamMode::Pipe;
        options.die_with_parent = true;
        auto started = spawn(options);
        if (!started) return;
        input = std::move(started->stdin_fd);
        output = std::move(started->stdout_fd);
        child = std::move(*started);
      }
    }).join();
    ASSERT_TRUE(child.has_value());
    // The kernel is done with the thread's exit (and any signal it sends on
    // it) once its task is gone: only then is the child's answer telling.
    ASSERT_TRUE(testing::wait_until([&] { return !testing::exists("/proc/self/task/" + std::to_string(starter)); }));
    ASSERT_TRUE(write_all(input.get(), "ping\n"));
    std::string said;
    for (int i = 0; i < 3000 && said.find("got ping") == std::string::npos; ++i) {  // 30 s at most
      pollfd p{output.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      char buffer[256];
      const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_NE(said.find("got ping"), std::string::npos) << said;
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->signal;
  }
}

// An app killed outright takes the children it started with
// die_with_parent along; others are left to run.
TEST(SpawnTest, ChildrenThatDieWithTheParentEndWhenItIsKilled) {
  // The orphans come to us, so that we can reap them and see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    bool pty;
    bool die_with_parent;
    bool from_ended_thread = false;
  } cases[] = {{"spawn", false, true},
               {"spawn_pty", true, true},
               {"spawn from a thread that ended", false, true, true},
               {"spawn_pty from a thread that ended", true, true, true},
               {"spawn, left to run", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
      // The "app": starts one child (from a thread that stays, or one that
      // ends right after), says its pid and waits to be killed.
      pid_t started = -1;
      const auto start = [&] {
        if (c.pty) {
          PtyOptions options;
        // Deaf to the hangup that the terminal's end sends it first.
          options.argv = {"/bin/sh", "-c", "trap '' HUP; echo deaf; exec sleep 60"};
          options.die_with_parent = c.die_with_parent;
          auto child = spawn_pty(options);
          if (child) {
            pollfd p{child->master.get(), POLLIN, 0};
            char said[8] = {};
            if (::poll(&p, 1, 30000) == 1 && ::read(child->master.get(), said, sizeof said) > 0)
              started = child->child.pid();
          }
        } else {
          SpawnOptions options;
          options.argv = {"sleep", "60"};
          options.die_with_parent = c.die_with_parent;
          auto child = spawn(options);
          if (child) started = child->pid();
        }
      };
      if (c.from_ended_thread) {
        std::thread(start).join();
      } else {
        start();
      }
      (void)!::write(write_end.get(), &started, sizeof started);
      for (;;) ::pause();
    }
    write_end.reset();
    pid_t child = -1;
    ASSERT_EQ(::read(read_end.get(), &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(app, SIGKILL), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(app, &raw, 0), app);
    // The parent-death signal is sent as the parent exits, before it can be
    // reaped: a child that got none is still running now.
    if (c.die_with_parent) {
      pid_t reaped = -1;
      ASSERT_TRUE(testing::wait_until([&] { return (reaped = ::waitpid(child, &raw, WNOHANG)) == child; }));
      EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(::waitpid(child, &raw, WNOHANG), 0);
      ::kill(child, SIGKILL);
      EXPECT_EQ(::waitpid(child, &raw, 0), child);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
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
