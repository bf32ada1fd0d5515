#include "guest/process_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "guest/limits.h"

namespace verdanook::guest {
namespace {

void mark(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void reset_signals() {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    (void)::sigaction(signal, &action, nullptr);  // fails only for numbers glibc keeps for itself
  }
  action.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void raise_descriptor_limit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kDescriptorBudget) return;
  limit.rlim_cur = std::min<rlim_t>(kDescriptorBudget, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void mark_close_on_exec_from(int first) {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // Collected first, leaving out the listing's own descriptor.
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (*end == '\0' && end != entry->d_name && fd >= first && fd != ::dirfd(dir))
        fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    for (int fd : fds) mark(fd);
    return;
  }
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Bounded: a limit of "unlimited" would take for ever one by one.
  const rlim_t last = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) mark(static_cast<int>(fd));
}

void prepare_process() {
  reset_signals();
  // Our own descriptors are all opened close-on-exec; this covers inherited
  // ones.
  if (::syscall(SYS_close_range, 3u, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) mark_close_on_exec_from(3);
  raise_descriptor_limit();
}

}  // namespace verdanook::guest
