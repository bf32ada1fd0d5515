/*
 * Shared helpers for the tests: private temporary directories, plain file reads and writes that
 * throw on error, commands run and waited for, and bodies run in forked children, either as nobody
 * or on a small thread stack, whose exit status the caller inspects. It also has bounded probes of
 * other processes through /proc: flock waiters, stat state, wait channels, and inotify counts of
 * reads of a file. Failures to set things up throw std::runtime_error through fail(), so a broken
 * environment ends the test instead of passing silently. Paths of the test binary, the source tree
 * and the build tree come last.
 */
#include "tests/support/testing.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/remove_tree.h"
#include "common/spawn.h"
#include "common/unique_fd.h"

namespace verdanook::testing {

namespace {

// Appends strerror(errno), so a caller whose error came back as a value must copy its code into
// errno first, as write_file and read_file do.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The child's exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; the status is then decoded once, so a child killed by SIGSEGV (11)
  // reports 139.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Checks first and sleeps after, so a condition that already holds returns at once without
  // waiting 10 ms.
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

TempDir::TempDir(Backing backing) {
  const char* base = std::getenv("TMPDIR");
  const std::string disk = std::string(base && *base ? base : "/tmp") + "/verdanook-test-XXXXXX";
  std::string pattern = "/dev/shm/verdanook-test-XXXXXX";
  // Memory backing tries /dev/shm first; disk backing, or a failed mkdtemp there, falls through to
  // $TMPDIR, or /tmp when it is unset or empty.
  if (backing == Backing::disk || !::mkdtemp(pattern.data())) {
    pattern = disk;
    if (!::mkdtemp(pattern.data())) fail("mkdtemp");
  }
  // Wide open so that a subject running as nobody can work inside.
  ::chmod(pattern.c_str(), 0777);
  path_ = pattern;
}

TempDir::~TempDir() { remove_tree(path_); }

bool remove_tree(const std::string& path) { return common::remove_tree_at(AT_FDCWD, path) == 0; }

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  // Created 0600 and given its final mode only after the content is written, so a read-only mode
  // such as 0444 does not block the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + path);
  if (auto written = common::write_all(fd, content); !written) {
    errno = written.error().code;
    fail("write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  std::string out;
  // Reads in 64 KiB chunks until read_some reports 0 bytes, the end of the file.
  char buf[65536];
  for (;;) {
    auto n = common::read_some(fd, buf, sizeof buf);
    if (!n) {
      errno = n.error().code;
      fail("read " + path);
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  ::close(fd);
  return out;
}

void make_dirs(const std::string& path, mode_t mode) {
  std::string partial;
  size_t i = 0;
  // Each pass creates one more prefix, ending at the next '/'. For "/a/b": the empty prefix before
  // the leading '/' is skipped, then "/a" and "/a/b" are made. An existing component (EEXIST) is
  // accepted.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    partial = path.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir " + partial);
    i = end + 1;
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<mode_t> mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
  // st_mode.
  return st.st_mode & 07777;
}

CommandResult run_command(const std::vector<std::string>& argv) {
  common::SpawnOptions options;
  options.argv = argv;
  options.stderr_to_stdout = true;
  CommandResult result;
  auto ran = common::run_collect(std::move(options));
  if (!ran) {
    // 127, the status a shell gives for a command it cannot start, with the spawn error as the
    // output.
    result.status = 127;
    result.output = "spawn failed: " + ran.error().message();
    return result;
  }
  result.status = ran->status.exited ? ran->status.code : 128 + ran->status.signal;
  result.output = std::move(ran->out);
  return result;
}

std::string machine_reason(std::string_view reason) {
  constexpr size_t kMaxReason = 240;
  std::string line;
  // Cuts to 240 bytes first, then turns newlines, carriage returns and tabs into blanks, so the
  // reason fits one tab-separated log line. Trailing blanks, such as those left by a final newline
  // of tool output, are then trimmed.
  for (char c : reason.substr(0, kMaxReason)) line += c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  const char* log = std::getenv("VERDANOOK_SKIP_LOG");
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Logs only inside a running test with VERDANOOK_SKIP_LOG set and non-empty; the cleaned reason
  // is returned either way.
  if (log && *log && test) {
    const std::string record = std::string(test->test_suite_name()) + "." + test->name() + "\t" + line + "\n";
    // One write on an O_APPEND descriptor: tests running at once do not
    // interleave their lines.
    common::UniqueFd fd(::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) (void)common::write_all(fd.get(), record);
  }
  return line;
}

bool is_root() { return ::geteuid() == 0; }

uid_t nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  // Falls back to 65534 when the account database has no such entry.
  return pw ? pw->pw_uid : 65534;
}

gid_t nogroup_gid() {
  const group* gr = ::getgrnam("nogroup");
  return gr ? gr->gr_gid : 65534;
}

int run_as_nobody(bool (*body)(void*), void* context) {
  const uid_t uid = nobody_uid();
  const gid_t gid = nogroup_gid();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Groups, then gid, then uid: once the uid is no longer root the process may not change its
    // groups. A failed switch exits 126, which body never produces.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(126);
    bool ok = false;
    // An exception must not unwind out of the forked copy of the test, so it counts as failure.
    // _exit then skips the exit handlers inherited from the parent.
    try {
      ok = body(context);
    } catch (...) {
      ok = false;
    }
    _exit(ok ? 0 : 1);
  }
  return wait_for(pid);
}

int run_on_stack(size_t stack_bytes, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Lives on the child's main stack; the thread only writes ok, and pthread_join orders that
    // write before it is read.
    struct Job {
      const std::function<bool()>* body;
      bool ok = false;
    } job{&body};
    pthread_attr_t attr;
    pthread_t thread;
    // Setting up the attribute or creating or joining the thread fails with 126, as in
    // run_as_nobody. A crash on the small stack kills the child, so the parent sees 128 + signal.
    if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, stack_bytes) != 0) _exit(126);
    const auto run = [](void* context) -> void* {
      auto* j = static_cast<Job*>(context);
      try {
        j->ok = (*j->body)();
      } catch (...) {
        j->ok = false;
      }
      return nullptr;
    };
    if (::pthread_create(&thread, &attr, run, &job) != 0 || ::pthread_join(thread, nullptr) != 0) _exit(126);
    _exit(job.ok ? 0 : 1);
  }
  return wait_for(pid);
}

bool blocked_in_flock(pid_t pid) {
  // A waiter's line: "1: -> FLOCK  ADVISORY  WRITE <pid> <device>:<inode> 0 EOF".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, access, owner;
    fields >> number >> arrow >> kind >> advisory >> access >> owner;
    // Only lines with "->" are waiters; the holder's own line lacks it, so a process that merely
    // holds a flock is not reported.
    if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
  }
  return false;
}

namespace {

// A /proc stat text, or "" once the process is gone.
std::string proc_stat(pid_t pid) {
  return common::read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
}

}  // namespace

std::vector<std::string> stat_fields(std::string_view stat) {
  std::vector<std::string> fields;
  // The name in parentheses may itself hold ')' or blanks, so the last ')' ends it. From "7 (a) b)
  // S 1" the fields are "S", "1".
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return fields;
  std::istringstream rest{std::string(stat.substr(name_end + 1))};
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

bool process_ended(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(proc_stat(pid));
  // Empty fields mean the stat file could not be read, which proc_stat reports for a process that
  // no longer exists.
  return fields.empty() || fields[0] == "Z";
}

bool sleeps_in(pid_t tid, std::string_view wait) {
  const std::string task = "/proc/" + std::to_string(tid);
  const std::vector<std::string> fields = stat_fields(proc_stat(tid));
  // Only state S (interruptible sleep) counts; a running or uninterruptibly sleeping task is not
  // yet waiting where the test expects.
  if (fields.empty() || fields[0] != "S") return false;
  std::ifstream wchan_file(task + "/wchan");
  std::string wchan;
  std::getline(wchan_file, wchan);
  if (wchan.empty() || wchan == "0") return true;  // hidden: the sleep is all there is to see
  // Names vary between kernels ("pipe_read", "anon_pipe_read").
  return wchan.find(wait) != std::string::npos;
}

bool thread_waits_on_futex(pid_t tid) { return sleeps_in(tid, "futex"); }

// Nonblocking, so the read after a ready poll never hangs.
FileReads::FileReads(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ < 0) fail("inotify_init1");
  if (::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE) < 0) fail("inotify_add_watch " + path);
}

FileReads::~FileReads() { ::close(fd_); }

bool FileReads::wait_for(size_t count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // reads_ keeps its value across calls, so count is the total since construction, not since this
  // call.
  while (reads_ < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    // The extra millisecond keeps a sub-millisecond remainder from rounding down to a zero timeout
    // that would spin. A timeout or an interrupted poll goes back to recompute the time left.
    if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // Records vary in length: each is the fixed header plus len bytes of name, hence the aligned
    // buffer and the step of sizeof(inotify_event) + len. A failed read (n <= 0) adds nothing.
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_CLOSE_NOWRITE) ++reads_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return true;
}

std::string self_exe() {
  char buf[4096];
  // readlink writes no terminating zero, so exactly n bytes are taken; a failure gives the empty
  // string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string built_beside(const std::string& program) {
  const std::string self = self_exe();
  // Keeps everything up to the last '/'. "/b/tests/t" with "x" gives "/b/tests/x"; with no '/',
  // rfind's npos + 1 wraps to 0 and only the program name is returned.
  return self.substr(0, self.rfind('/') + 1) + program;
}

std::string source_dir() {
  const char* dir = std::getenv("VERDANOOK_SOURCE_DIR");
  // A non-empty VERDANOOK_SOURCE_DIR overrides the tree compiled in.
  return dir && *dir ? dir : VERDANOOK_SOURCE_TREE;
}

std::string binary_dir() { return VERDANOOK_BUILD_TREE; }

}  // namespace verdanook::testing
