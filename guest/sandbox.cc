/*
 * Starts the sandbox child with its stderr on a pipe, keeps the newest bytes of that pipe in a
 * shared DiagnosticBuffer fed by a detached reader thread, and ends sandboxes together with
 * whatever they leave behind. start spawns the child and moves the pipe's read end into the
 * thread, while the caller keeps the buffer and reads it through snapshot. adopt_orphans must come
 * before the first start so that orphaned descendants are re-parented here. end_all first kills
 * and reaps the launched child, then finds the remaining children in /proc pass by pass and kills
 * and reaps them.
 */
#include "guest/sandbox.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "guest/limits.h"
#include "guest/thread.h"

namespace verdanook::guest::sandbox {

void DiagnosticBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    bytes_.append(bytes);
    // Keeps only the newest bytes: with 4000 held and 200 arriving, 4200 exceed kDiagnosticLimit
    // (4096), so the first 104 are erased. An allocation failure poisons the buffer instead of
    // letting the exception leave the reader thread.
    if (bytes_.size() > kDiagnosticLimit) bytes_.erase(0, bytes_.size() - kDiagnosticLimit);
  } catch (...) {
    poisoned_ = true;
  }
}

std::expected<std::string, common::IoError> DiagnosticBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  // Once poisoned, the buffer never returns its bytes again, even though it still holds them.
  if (poisoned_) return std::unexpected(common::IoError::own("sandbox diagnostic lock poisoned"));
  return bytes_;
}

void DiagnosticBuffer::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

namespace {

void read_diagnostics(common::UniqueFd pipe, const std::shared_ptr<DiagnosticBuffer>& buffer) {
  char chunk[kDiagnosticChunk];
  for (;;) {
    ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every writer closed the pipe, and any other error also ends the thread; pipe is
    // owned here, so the read end closes on return.
    if (n <= 0) return;
    buffer->append(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

// The processes whose parent is `parent`, from /proc (which shows zombies
// too, so a child already dead is still found and reaped).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit entries name processes; an entry such as "self" parses to 0 and is skipped.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid …"; the name may hold anything, ')' included.
    size_t close = stat.rfind(')');
    // The parent pid starts at close + 4, after the space, the one-character state and another
    // space. In "12 (a) S 7" the ')' is at 5 and '7' is at 9. A process that vanished before its
    // stat was read gives an empty string and is skipped.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == parent) children.push_back(static_cast<pid_t>(pid));
  }
  return children;
}

// Each pass reaps at least one process; a sandbox can hand us only so many.
constexpr int kEndPasses = 4096;

}  // namespace

std::expected<void, common::IoError> adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected(common::IoError::last());
  return {};
}

std::expected<void, common::IoError> end_all(Sandbox* sandbox) {
  if (sandbox) {
    auto exited = sandbox->child.try_wait();
    if (!exited) return std::unexpected(exited.error());
    // An exit already collected skips both the kill and the wait. Otherwise the child is reaped
    // here, before the scan below.
    if (!exited->has_value()) {
      if (auto killed = sandbox->child.kill(SIGKILL); !killed) return std::unexpected(killed.error());
      if (auto waited = sandbox->child.wait(); !waited) return std::unexpected(waited.error());
    }
  }
  // Our only other children are what sandboxes left: unreaped, so their
  // pids cannot have been reused.
  for (int pass = 0; pass < kEndPasses; ++pass) {
    // Rescanned on each pass, because processes re-parented to this subreaper while a pass ran
    // appear only in a new scan.
    std::vector<pid_t> left = children_of(::getpid());
    if (left.empty()) return {};
    for (pid_t pid : left) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0) {
        // ECHILD leaves nothing to wait for under that pid; EINTR retries; any other error ends
        // end_all.
        if (errno == ECHILD) break;
        if (errno != EINTR) return std::unexpected(common::IoError::last());
      }
    }
  }
  // Reached only after kEndPasses (4096) passes that each still found children, and it reports
  // success.
  return {};
}

std::expected<Sandbox, common::IoError> start(const std::vector<std::string>& argv, const std::vector<int>& pass_fds) {
  common::SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = common::StreamMode::Null;
  options.stdout_mode = common::StreamMode::Null;
  options.stderr_mode = common::StreamMode::Pipe;
  options.pass_fds = pass_fds;
  auto child = common::spawn(options);
  if (!child) return std::unexpected(child.error());
  if (!child->stderr_fd) return std::unexpected(common::IoError::own("sandbox diagnostic stream unavailable"));
  auto buffer = std::make_shared<DiagnosticBuffer>();
  // The read end goes behind a shared_ptr so the thread's lambda stays copyable; the thread takes
  // the descriptor out when it runs.
  auto pipe = std::make_shared<common::UniqueFd>(std::move(child->stderr_fd));
  auto started = start_detached("sandbox-diagnostics", [pipe, buffer] { read_diagnostics(std::move(*pipe), buffer); });
  if (!started) return std::unexpected(started.error());
  return Sandbox{std::move(*child), std::move(buffer)};
}

}  // namespace verdanook::guest::sandbox
