// Helpers shared by the tests: temporary directories, small file builders,
// running a command, running code as an unprivileged user, and bounded
// waits on real peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verdanook::testing {

// How long a test waits for a real peer (a child process, a socket, another
// program) before it calls the peer stuck. Passing tests never wait this
// long; it is generous so that a slow, loaded or one-core machine passes too.
inline constexpr std::chrono::seconds kPatience{30};

// Polls `done` every 10 ms until it holds or `limit` of real time passes;
// returns its last value.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// Where a TempDir lives. Memory is tmpfs (/dev/shm), where a sync costs
// nothing, for tests that sync thousands of times; it falls back to disk
// when /dev/shm cannot be written.
enum class Backing { disk, memory };

// A fresh directory under $TMPDIR (or /tmp), or /dev/shm for memory,
// removed with everything in it (read-only directories included) when the
// object goes out of scope.
class TempDir {
 public:
  explicit TempDir(Backing backing = Backing::disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view child) const { return path_ + "/" + std::string(child); }

 private:
  std::string path_;
};

// Removes `path` recursively, making directories writable first. Returns
// false when something could not be removed.
bool remove_tree(const std::string& path);

void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path, mode_t mode = 0755);
// Whether `path` names anything, a dangling link included.
bool exists(const std::string& path);
// The permission bits of `path` itself (links not followed), or nullopt
// when there is nothing there.
std::optional<mode_t> mode_of(const std::string& path);

struct CommandResult {
  int status = -1;       // exit status, or 128 + signal number
  std::string output;    // stdout and stderr together
};
// Runs argv (argv[0] found on PATH) and waits; nothing is passed through a shell.
CommandResult run_command(const std::vector<std::string>& argv);

// Why a test cannot run on this machine (not root, a kernel that refuses a
// namespace, a tool or device missing, a limit too low), for GTEST_SKIP():
// `reason` on one bounded line. Where VERDANOOK_SKIP_LOG names a file (./test
// sets it), the running test's name and the reason are appended to it, so
// that ./test's summary lists each reason once. Skips that are no loss on
// any machine (a case run only as another's child) do not call it.
std::string machine_reason(std::string_view reason);

// True when the tests run as root, so a subject can be run as `nobody`.
bool is_root();
// Runs `body` in a forked child that has switched to nobody:nogroup with no
// supplementary groups; returns the child's exit status (0 when body returns
// true). Only call when is_root().
int run_as_nobody(bool (*body)(void*), void* context);
uid_t nobody_uid();

// The stack secondary threads get by default on some platforms: code that
// recurses once per level of an input's depth crashes on it early.
inline constexpr size_t kSmallThreadStack = 512 * 1024;
// Runs `body` in a forked child, on a thread with a stack of `stack_bytes`,
// so that a crash ends the child only; returns the child's exit status as
// run_as_nobody does (0 when body returns true, 128 + signal when killed).
int run_on_stack(size_t stack_bytes, const std::function<bool()>& body);
gid_t nogroup_gid();

// True when /proc/locks shows process `pid` blocked in flock(), waiting for
// another to let go of a lock.
bool blocked_in_flock(pid_t pid);

// True when task `tid` (a process, or a thread of any process) sleeps
// interruptibly in a kernel function whose name holds `wait` ("futex",
// "poll", "pipe_write", ...), as /proc/<tid> shows: a probe that a peer got
// as far as its blocking call. Where the kernel hides wait channels, any
// interruptible sleep counts.
bool sleeps_in(pid_t tid, std::string_view wait);

// The fields of a /proc/<pid>/stat text after the parenthesised name, which
// may hold anything: [0] is the state, [1] the parent, [11] and [12] the
// user and system ticks. Empty when the text holds no name (the process is
// gone).
std::vector<std::string> stat_fields(std::string_view stat);

// True when process `pid` is gone, or a zombie its parent has yet to reap.
bool process_ended(pid_t pid);

// True when thread `tid` of this process sleeps in a futex wait (a mutex or
// condition variable).
bool thread_waits_on_futex(pid_t tid);

// Counts how often anyone closes `path` after opening it for reading, from
// construction on (inotify), so a test can wait until a program that polls
// the file has read it afresh instead of sleeping for some polls.
class FileReads {
 public:
  explicit FileReads(const std::string& path);
  ~FileReads();
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  // Waits until the file was read `count` times in all; false after `limit`.
  bool wait_for(size_t count, std::chrono::milliseconds limit = kPatience);

 private:
  int fd_ = -1;
  size_t reads_ = 0;
};

// The running test binary; the programs a test runs are built beside it.
std::string self_exe();
std::string built_beside(const std::string& program);

// The source tree (for fixtures and scripts) and the build tree (for the
// built programs).
std::string source_dir();
std::string binary_dir();

}  // namespace verdanook::testing
