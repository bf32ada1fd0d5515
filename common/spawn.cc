#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/sigpipe.h"
#include "common/thread_name.h"
#include "common/wakeable_io.h"

extern char** environ;

namespace verdanook::common {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

struct Pipe {
  UniqueFd read_end, write_end;
};

std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns the posix_spawn attribute objects for one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The argv and envp arrays of an exec, pointing into the caller's strings;
// the environment is ours when none is given.
struct ExecArrays {
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = environ;
  ExecArrays(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& environment) {
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (environment) {
      for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
};

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else {
    s.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  }
  return s;
}

// In a forked child: SIGKILL once `parent` ends. The signal only covers a
// parent alive when it is set, so one that ended already (the child is
// then re-parented) ends the child here. Async-signal-safe.
void die_with(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
}

// What a forked child runs; it never returns (it execs or _exits).
using ChildBody = void (*)(const void* plan);

// One fork asked of the forker, on the asking thread's stack.
struct ForkRequest {
  ChildBody body;
  const void* plan;
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

// The kernel's parent-death signal fires when the *thread* that forked the
// child ends, not the process: a child forked by a short-lived thread (one
// that serves a single request) would be killed as that thread returns. So
// children that must die with the process are all forked by this one
// thread, which is never stopped and so ends only with the process. It
// blocks every signal, so none of our handlers runs in a child before its
// exec. A process made by fork() has no copy of the thread: it starts its
// own (`owner` tells whose a forker is).
class Forker {
 public:
  explicit Forker(pid_t owner) : owner_(owner) {}
  pid_t owner() const { return owner_; }

  // Forks on the forker thread; returns the child's pid, or fork's errno.
  int fork(ChildBody body, const void* plan, pid_t& pid) {
    ForkRequest request{body, plan};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    has_work_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    pid = request.pid;
    return request.error;
  }

  [[noreturn]] void run() {
    set_thread_name("vn-forker");
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
      has_work_.wait(lock, [&] { return !queue_.empty(); });
      ForkRequest* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const pid_t pid = ::fork();
      if (pid == 0) request->body(request->plan);
      const int error = pid < 0 ? errno : 0;
      lock.lock();
      request->pid = pid;
      request->error = error;
      request->done = true;
      done_.notify_all();
    }
  }

 private:
  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable has_work_, done_;
  std::deque<ForkRequest*> queue_;
};

std::atomic<Forker*> g_forker{nullptr};
std::mutex g_forker_start;

// This process's forker, started on first use. Never freed: its thread
// runs until the process ends.
std::expected<Forker*, IoError> process_forker() {
  const pid_t self = ::getpid();
  Forker* forker = g_forker.load(std::memory_order_acquire);
  if (forker != nullptr && forker->owner() == self) return forker;
  std::lock_guard lock(g_forker_start);
  forker = g_forker.load(std::memory_order_acquire);
  if (forker != nullptr && forker->owner() == self) return forker;
  // One copied by fork() from the process we came from has no thread here:
  // it is left as it is.
  auto fresh = std::make_unique<Forker>(self);
  try {
    std::thread([f = fresh.get()] { f->run(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  forker = fresh.release();
  g_forker.store(forker, std::memory_order_release);
  return forker;
}

// fork(), the child running body(plan): on the forker thread when the child
// must die with this process, else on the calling thread.
std::expected<pid_t, IoError> fork_child(bool dies_with_process, ChildBody body, const void* plan) {
  if (!dies_with_process) {
    const pid_t pid = ::fork();
    if (pid == 0) body(plan);
    if (pid < 0) return std::unexpected(IoError::last());
    return pid;
  }
  auto forker = process_forker();
  if (!forker) return std::unexpected(forker.error());
  pid_t pid = -1;
  if (const int error = (*forker)->fork(body, plan, pid); error != 0) {
    return std::unexpected(IoError::from_errno(error));
  }
  return pid;
}

// Where execvp would look for `name`: the name itself when it holds a '/'
// (or is empty), else each directory of our PATH (an empty entry is the
// working directory).
std::vector<std::string> exec_candidates(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Everything a forked child does before its exec, prepared before the fork
// so that the child allocates nothing.
struct ForkPlan {
  std::vector<std::pair<int, int>> moves;  // dup2(first, second), in this order
  const char* cwd = nullptr;
  bool new_group = false;
  pid_t parent = -1;  // the child dies with it
  std::vector<std::string> programs;  // tried in order, as execvp does
  char** argv = nullptr;
  char** env = nullptr;
  int close_from = 3;
  int report = -1;  // gets the errno of a failure; closed by the exec
};

// Every signal at its default and none blocked, as a child is exec'd with
// (the forker thread blocks all). Async-signal-safe.
void reset_signals() {
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_forked(const void* planned) {
  const ForkPlan& plan = *static_cast<const ForkPlan*>(planned);
  die_with(plan.parent);
  int failure = 0;
  if (plan.new_group && ::setpgid(0, 0) != 0) failure = errno;
  for (const auto& [from, to] : plan.moves) {
    if (failure != 0) break;
    // dup2 onto itself would leave close-on-exec set.
    if ((from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to)) < 0) failure = errno;
  }
  if (failure == 0 && plan.cwd != nullptr && ::chdir(plan.cwd) != 0) failure = errno;
  if (failure == 0) {
    reset_signals();
    ::close_range(static_cast<unsigned>(plan.close_from), ~0U, CLOSE_RANGE_CLOEXEC);
    bool denied = false;
    failure = ENOENT;
    for (const std::string& program : plan.programs) {
      ::execve(program.c_str(), plan.argv, plan.env);
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
        failure = errno;
        break;
      }
    }
    if (failure == ENOENT && denied) failure = EACCES;
  }
  ssize_t ignored = ::write(plan.report, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Child::Child(Child&& other) noexcept
    : stdin_fd(std::move(other.stdin_fd)),
      stdout_fd(std::move(other.stdout_fd)),
      stderr_fd(std::move(other.stderr_fd)),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stdin_fd = std::move(other.stdin_fd);
    stdout_fd = std::move(other.stdout_fd);
    stderr_fd = std::move(other.stderr_fd);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() = default;

std::expected<ExitStatus, IoError> Child::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return std::unexpected(IoError::from_errno(ECHILD));
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  status_ = decode(raw);
  return *status_;
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return std::unexpected(IoError::from_errno(ECHILD));
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, WNOHANG)) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  if (r == 0) return std::nullopt;
  status_ = decode(raw);
  return status_;
}

std::expected<void, IoError> Child::kill(int signal) {
  // After reaping, the pid may already name another process.
  if (status_ || pid_ < 0) return std::unexpected(IoError::from_errno(ESRCH));
  if (::kill(pid_, signal) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> Child::kill_group(int signal) {
  if (status_ || pid_ <= 0) return std::unexpected(IoError::from_errno(ESRCH));
  if (::kill(-pid_, signal) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<Child, IoError> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(IoError::from_errno(EINVAL));
  Child child;
  // Our ends stay with us (close-on-exec); the child's ends are dup'ed onto
  // 0/1/2, which clears close-on-exec on the copies.
  std::vector<UniqueFd> child_ends;
  std::vector<std::pair<int, int>> moves;
  const StreamMode modes[3] = {options.stdin_mode, options.stdout_mode,
                               options.stderr_to_stdout ? StreamMode::Inherit : options.stderr_mode};
  UniqueFd* ours[3] = {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case StreamMode::Inherit: break;
      case StreamMode::Null: {
        UniqueFd null(::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null) return std::unexpected(IoError::last());
        moves.emplace_back(null.get(), fd);
        child_ends.push_back(std::move(null));
        break;
      }
      case StreamMode::Pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        UniqueFd& theirs = fd == 0 ? p->read_end : p->write_end;
        *ours[fd] = std::move(fd == 0 ? p->write_end : p->read_end);
        moves.emplace_back(theirs.get(), fd);
        child_ends.push_back(std::move(theirs));
        break;
      }
      case StreamMode::File: {
        if (fd == 0) return std::unexpected(IoError::from_errno(EINVAL));
        const std::string& path = fd == 1 ? options.stdout_file : options.stderr_file;
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!file) return std::unexpected(IoError::last());
        moves.emplace_back(file.get(), fd);
        child_ends.push_back(std::move(file));
        break;
      }
    }
  }
  if (options.stderr_to_stdout) moves.emplace_back(1, 2);
  // Copies above every target number first, so that a dup2 onto 3, 4, …
  // never overwrites a source still to be passed.
  const int first_free = 3 + static_cast<int>(options.pass_fds.size());
  for (size_t i = 0; i < options.pass_fds.size(); ++i) {
    UniqueFd copy(::fcntl(options.pass_fds[i], F_DUPFD_CLOEXEC, first_free));
    if (!copy) return std::unexpected(IoError::last());
    moves.emplace_back(copy.get(), 3 + static_cast<int>(i));
    child_ends.push_back(std::move(copy));
  }
  ExecArrays exec(options.argv, options.environment);

  if (options.die_with_parent) {
    // posix_spawn cannot set the parent-death signal: fork, with every step
    // of the child prepared here.
    auto report = make_pipe();  // the child's errno, or end of file on exec
    if (!report) return std::unexpected(report.error());
    UniqueFd report_write(::fcntl(report->write_end.get(), F_DUPFD_CLOEXEC, first_free));
    if (!report_write) return std::unexpected(IoError::last());
    report->write_end.reset();
    ForkPlan plan;
    plan.moves = std::move(moves);
    plan.cwd = options.working_directory ? options.working_directory->c_str() : nullptr;
    plan.new_group = options.new_process_group;
    plan.parent = ::getpid();
    plan.programs = exec_candidates(options.argv[0]);
    plan.argv = exec.argv.data();
    plan.env = exec.env;
    plan.close_from = first_free;
    plan.report = report_write.get();
    auto pid = fork_child(true, run_forked, &plan);
    if (!pid) return std::unexpected(pid.error());
    report_write.reset();
    child.pid_ = *pid;
    int failure = 0;
    ssize_t got;
    while ((got = ::read(report->read_end.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
      (void)child.wait();
      return std::unexpected(IoError::from_errno(failure));
    }
    return child;
  }

  SpawnSetup setup;
  for (const auto& [from, to] : moves) {
    if (int e = posix_spawn_file_actions_adddup2(&setup.actions, from, to))
      return std::unexpected(IoError::from_errno(e));
  }
  // Anything not close-on-exec after all (inherited from our own starter,
  // or opened by a library) stays with us.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_free))
    return std::unexpected(IoError::from_errno(e));
  if (options.working_directory) {
    if (int e = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str()))
      return std::unexpected(IoError::from_errno(e));
  }

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  pid_t pid = -1;
  if (int e = posix_spawnp(&pid, exec.argv[0], &setup.actions, &setup.attr, exec.argv.data(), exec.env))
    return std::unexpected(IoError::from_errno(e));
  child.pid_ = pid;
  return child;
}

namespace {

// What a pty child does after the fork, prepared before it.
struct PtyPlan {
  bool die_with_parent = false;
  pid_t parent = -1;
  int slave = -1;
  const char* cwd = nullptr;
  char** argv = nullptr;
  char** env = nullptr;
  int report = -1;  // gets the errno of a failure; closed by the exec
};

[[noreturn]] void run_pty_child(const void* planned) {
  // Async-signal-safe calls only from here on.
  const PtyPlan& plan = *static_cast<const PtyPlan*>(planned);
  if (plan.die_with_parent) die_with(plan.parent);
  int failure = 0;
  if (::setsid() < 0 || ::ioctl(plan.slave, TIOCSCTTY, 0) != 0) failure = errno;
  for (int fd = 0; fd < 3 && failure == 0; ++fd) {
    if (::dup2(plan.slave, fd) < 0) failure = errno;
  }
  if (failure == 0 && plan.cwd != nullptr && ::chdir(plan.cwd) != 0) failure = errno;
  if (failure == 0) {
    reset_signals();
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(plan.argv[0], plan.argv, plan.env);
    failure = errno;
  }
  ssize_t ignored = ::write(plan.report, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::expected<PtyChild, IoError> spawn_pty(const PtyOptions& options) {
  if (options.argv.empty()) return std::unexpected(IoError::from_errno(EINVAL));
  // Everything the child needs exists before the fork.
  ExecArrays exec(options.argv, options.environment);

  winsize size{};
  size.ws_row = options.rows;
  size.ws_col = options.columns;
  int master_fd = -1, slave_fd = -1;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) return std::unexpected(IoError::last());
  UniqueFd master(master_fd), slave(slave_fd);
  // Another thread's posix_spawn may run between openpty and these: its
  // child closes every descriptor from 3 on anyway.
  if (::fcntl(master.get(), F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC) != 0)
    return std::unexpected(IoError::last());
  if (auto r = set_nonblocking(master.get()); !r) return std::unexpected(r.error());
  auto report = make_pipe();  // the child's chdir or execve errno, or EOF on exec
  if (!report) return std::unexpected(report.error());
  PtyPlan plan;
  plan.die_with_parent = options.die_with_parent;
  plan.parent = ::getpid();
  plan.slave = slave.get();
  plan.cwd = options.working_directory ? options.working_directory->c_str() : nullptr;
  plan.argv = exec.argv.data();
  plan.env = exec.env;
  plan.report = report->write_end.get();

  auto pid = fork_child(options.die_with_parent, run_pty_child, &plan);
  if (!pid) return std::unexpected(pid.error());
  slave.reset();
  report->write_end.reset();
  PtyChild out;
  out.child.pid_ = *pid;
  out.master = std::move(master);
  int failure = 0;
  ssize_t got;
  while ((got = ::read(report->read_end.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    (void)out.child.wait();
    return std::unexpected(IoError::from_errno(failure));
  }
  return out;
}

std::expected<void, IoError> resize_pty(int master, uint16_t rows, uint16_t columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return std::unexpected(IoError::last());
  return {};
}

namespace {

// The group signal reaches the processes the child started too; the child
// alone when it leads no group or the group signal fails.
void kill_child(Child& child, bool leads_group) {
  if (!leads_group || !child.kill_group(SIGKILL)) (void)child.kill(SIGKILL);
}

}  // namespace

std::expected<Output, IoError> run_collect(SpawnOptions options, std::string_view input, CollectLimits limits) {
  options.stdout_mode = StreamMode::Pipe;
  if (!options.stderr_to_stdout) options.stderr_mode = StreamMode::Pipe;
  auto started = spawn(options);
  if (!started) return std::unexpected(started.error());
  Child child = std::move(*started);
  Output output;

  // A child that stops reading must not kill us with SIGPIPE: block it while
  // we write, and take back any SIGPIPE our own writes raised.
  bool writing = child.stdin_fd.valid();
  std::optional<ScopedSigpipeBlock> sigpipe_blocked;
  if (writing) sigpipe_blocked.emplace();
  size_t written = 0;
  int failure = 0;
  if (writing && input.empty()) {
    child.stdin_fd.reset();
    writing = false;
  }
  if (writing) {
    if (auto r = set_nonblocking(child.stdin_fd.get()); !r) failure = r.error().code;
  }
  std::string buffer(kReadChunk, '\0');
  size_t granted = 0;  // stdout bytes grant_out allowed so far
  bool ended = false;  // by end_past_max_out
  while (failure == 0 && !ended && (writing || child.stdout_fd.valid() || child.stderr_fd.valid())) {
    pollfd fds[3];
    UniqueFd* owners[3];
    nfds_t n = 0;
    if (writing) {
      fds[n] = {child.stdin_fd.get(), POLLOUT, 0};
      owners[n++] = &child.stdin_fd;
    }
    for (UniqueFd* fd : {&child.stdout_fd, &child.stderr_fd}) {
      if (fd->valid()) {
        fds[n] = {fd->get(), POLLIN, 0};
        owners[n++] = fd;
      }
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    for (nfds_t i = 0; i < n && failure == 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &child.stdin_fd) {
        ssize_t w = ::write(fds[i].fd, input.data() + written, input.size() - written);
        if (w < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          // EPIPE: the child no longer reads; what it wrote still counts.
          if (errno == EPIPE) {
            output.input_error = IoError::from_errno(EPIPE);
          } else {
            failure = errno;
          }
          child.stdin_fd.reset();
          writing = false;
          continue;
        }
        written += static_cast<size_t>(w);
        if (written == input.size()) {
          child.stdin_fd.reset();
          writing = false;
        }
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (r == 0) {
        owners[i]->reset();
        continue;
      }
      const bool is_out = owners[i] == &child.stdout_fd;
      std::string& kept = is_out ? output.out : output.err;
      const size_t room = (is_out ? limits.max_out : limits.max_err) - kept.size();
      const size_t got = static_cast<size_t>(r);
      const size_t wanted = kept.size() + std::min(got, room);
      if (is_out && limits.grant_out && wanted > granted) {
        granted = std::max(limits.grant_out(wanted), wanted);
        kept.reserve(std::min(granted, limits.max_out));
      }
      kept.append(buffer.data(), std::min(got, room));
      if (is_out && got > room) {
        output.out_overflow = true;
        if (limits.end_past_max_out) {
          kill_child(child, options.new_process_group);
          ended = true;
          break;
        }
      }
    }
  }
  child.stdin_fd.reset();
  sigpipe_blocked.reset();
  child.stdout_fd.reset();
  child.stderr_fd.reset();
  auto status = child.wait();  // always reap, even after a failure
  if (failure != 0) return std::unexpected(IoError::from_errno(failure));
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

}  // namespace verdanook::common
