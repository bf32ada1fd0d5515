// Starting child processes: posix_spawn with a fixed argv (never a shell),
// the child's SIGPIPE back at its default and its signal mask empty, and no
// descriptor of ours leaking into it: ours are all close-on-exec, and the
// child closes every descriptor above its standard three (and those it is
// passed on purpose) before the exec, in case one was not.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::common {

enum class StreamMode {
  Inherit,  // the child shares ours
  Null,     // /dev/null
  Pipe,     // a pipe to us (Child::stdin_fd / stdout_fd / stderr_fd)
  File,     // appended to SpawnOptions::stdout_file / stderr_file (not for stdin)
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is searched on PATH when it has no '/'
  std::optional<std::string> working_directory;  // the child starts there (a relative argv[0] with '/' too)
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; nullopt inherits ours
  StreamMode stdin_mode = StreamMode::Null;
  StreamMode stdout_mode = StreamMode::Pipe;
  StreamMode stderr_mode = StreamMode::Pipe;
  bool stderr_to_stdout = false;  // the child's stderr goes where its stdout goes
  // For StreamMode::File: where the stream is appended, created 0600 when
  // missing. The child's writes never wait on us, however late we read.
  std::string stdout_file, stderr_file;
  bool new_process_group = false;
  // Descriptors the child gets as 3, 4, … in this order (ours stay as they are).
  std::vector<int> pass_fds;
  // SIGKILL reaches the child when this process ends, however it ends (the
  // kernel's parent-death signal), whichever thread started it and whether
  // or not that thread still runs: such children are all forked by one
  // thread of ours that lives as long as the process. A process that ended
  // before the signal was set up is noticed too: the child then ends before
  // its exec. Such children are started with fork, not posix_spawn.
  bool die_with_parent = false;
};

struct ExitStatus {
  bool exited = false;  // true: `code` holds the exit status; false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// One started child. Waiting reaps it once and remembers the status: a
// reaped pid may belong to someone else, so it is never signalled again.
// Not thread-safe; one owner.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // does not wait or kill: the owner decides

  pid_t pid() const { return pid_; }
  UniqueFd stdin_fd, stdout_fd, stderr_fd;  // valid for Pipe streams

  // Blocks until the child ends (EINTR retried).
  std::expected<ExitStatus, IoError> wait();
  // The status if the child has ended, nullopt while it runs.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Sends `signal` unless the child was already reaped (then ESRCH).
  std::expected<void, IoError> kill(int signal);
  // Sends `signal` to the child's whole process group, for a child that
  // leads one (new_process_group, or a pty child); ESRCH once reaped.
  std::expected<void, IoError> kill_group(int signal);

 private:
  friend std::expected<Child, IoError> spawn(const SpawnOptions& options);
  friend std::expected<struct PtyChild, IoError> spawn_pty(const struct PtyOptions& options);
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the child. Failure to start (such as a program not found) is the
// IoError of posix_spawn.
std::expected<Child, IoError> spawn(const SpawnOptions& options);

// A child on a pseudo-terminal: it leads a new session whose controlling
// terminal is the slave side (standard input, output and error), so that
// the child's process group is its pid. Only the master stays with us
// (close-on-exec, non-blocking: readers poll, writers wait for POLLOUT).
// On Linux a master read returns EIO, not 0, once the last slave descriptor
// is closed: that is the normal end of the output.
struct PtyOptions {
  std::vector<std::string> argv;  // argv[0] is run as it is (no PATH search)
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::string>> environment;  // nullopt inherits ours
  uint16_t rows = 24;
  uint16_t columns = 80;
  bool die_with_parent = false;  // as in SpawnOptions
};

struct PtyChild {
  Child child;
  UniqueFd master;
};

// Opens the pair with the given size (pixel size 0), forks (as
// SpawnOptions::die_with_parent says, when asked) and runs argv on the
// slave. argv and the environment are built before the fork; the child
// does only async-signal-safe calls: the parent-death signal when asked,
// setsid, TIOCSCTTY, dup2, chdir, every signal back to its default, an empty
// mask, descriptors from 3 on marked close-on-exec, execve. A failed chdir
// or execve is this call's error, the child reaped.
std::expected<PtyChild, IoError> spawn_pty(const PtyOptions& options);
// Sets the terminal size seen by the child (which gets SIGWINCH).
std::expected<void, IoError> resize_pty(int master, uint16_t rows, uint16_t columns);

// How much of the child's output run_collect keeps. What is not kept is
// still read, so the child never stalls on a full pipe.
struct CollectLimits {
  size_t max_out = SIZE_MAX;  // bytes of stdout kept (Output::out_overflow tells that more came)
  size_t max_err = SIZE_MAX;  // bytes of stderr kept; 0 drains stderr and drops it
  // For callers to whom an overlong stdout is a failure anyway: once stdout
  // passes max_out the run ends at once instead of draining, with SIGKILL to
  // the child's process group when it leads one (new_process_group), else to
  // the child; the child is reaped as always.
  bool end_past_max_out = false;
  // For callers that bound the output they hold at once: before the stdout
  // kept would pass what was granted so far (nothing at first), grant_out is
  // called on the running thread with the bytes it would then hold. It may
  // wait (reading then pauses, and a child that keeps writing blocks on its
  // full pipe) and returns the new grant, which `out` is reserved to (up to
  // max_out), so that it never grows otherwise: a large grant costs no copy
  // of what was kept, and its pages are touched only as output comes.
  std::function<size_t(size_t wanted)> grant_out;
};

struct Output {
  ExitStatus status;
  std::string out;  // everything the child wrote on stdout (and stderr, when merged), up to max_out
  std::string err;  // up to max_err
  bool out_overflow = false;  // stdout went past max_out; `out` holds its first max_out bytes
  // Set when the child closed its input before all of it was written
  // (EPIPE). Its output and status still count; a caller that must deliver
  // the whole input takes this as the write's failure.
  std::optional<IoError> input_error;
};

// Runs the child to its end: writes `input` to its stdin (when stdin_mode is
// Pipe; the pipe is closed once all is written) and reads stdout and stderr
// together in one poll loop, so neither pipe can fill up and stall it. Modes
// Pipe are forced for stdout/stderr. A child that stops reading its input is
// not a failure of the run (see Output::input_error): SIGPIPE is blocked for
// the calling thread while writing, and one raised by our own write is taken
// back, so it never ends the process. Always reaps the child, also when
// reading fails. There is no time limit: the run lasts as long as the child
// keeps its output open (or until end_past_max_out ends it).
std::expected<Output, IoError> run_collect(SpawnOptions options, std::string_view input = {},
                                           CollectLimits limits = {});

}  // namespace verdanook::common
