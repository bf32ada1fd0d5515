#include "guest/process_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "guest/limits.h"

namespace verdanook::guest {
namespace {

// Runs `body` in a forked child (so the test process keeps its own
// settings); the child's exit status: 0 when every check held, else the
// number of the first that failed.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A kernel older than 5.11, as far as close_range goes.
bool refuse_close_range() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  bool ok =
      ctx && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(close_range), 0) == 0 && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a careless starter leaves: SIGCHLD ignored, signals blocked, a low
// descriptor limit, descriptors without close-on-exec (one high up).
TEST(PrepareProcess, UndoesWhatTheStarterLeft) {
  for (bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "without close_range" : "with close_range");
    int failed = in_child([&] {
      if (old_kernel && !refuse_close_range()) return 90;
      ::signal(SIGCHLD, SIG_IGN);
      ::signal(SIGTERM, SIG_IGN);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGCHLD);
      sigaddset(&blocked, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
      rlimit low{100, 4096};
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 91;
      int plain = ::open("/dev/null", O_RDONLY);
      int high = ::fcntl(plain, F_DUPFD, 90);
      if (plain < 0 || high < 0) return 92;

      prepare_process();

      struct sigaction action{};
      ::sigaction(SIGCHLD, nullptr, &action);
      if (action.sa_handler != SIG_DFL) return 1;
      ::sigaction(SIGTERM, nullptr, &action);
      if (action.sa_handler != SIG_DFL) return 2;
      ::sigaction(SIGPIPE, nullptr, &action);
      if (action.sa_handler != SIG_IGN) return 3;
      sigset_t mask;
      ::sigprocmask(SIG_SETMASK, nullptr, &mask);
      if (sigismember(&mask, SIGCHLD) || sigismember(&mask, SIGTERM)) return 4;
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      if (now.rlim_cur != kDescriptorBudget) return 5;
      if (!close_on_exec(plain) || !close_on_exec(high)) return 6;
      if (close_on_exec(0) || close_on_exec(1) || close_on_exec(2)) return 7;
      return 0;
    });
    EXPECT_EQ(failed, 0);
  }
}

// The limit is raised only as far as the hard limit allows, and never lowered.
TEST(PrepareProcess, DescriptorLimitWithinTheHardLimit) {
  const std::pair<rlimit, rlim_t> cases[] = {{{100, 300}, 300}, {{100, 4096}, kDescriptorBudget}, {{5000, 6000}, 5000}};
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(std::to_string(before.rlim_cur) + ":" + std::to_string(before.rlim_max));
    EXPECT_EQ(in_child([&, before = before, after = after] {
                if (::setrlimit(RLIMIT_NOFILE, &before) != 0) return 91;
                prepare_process();
                rlimit now{};
                ::getrlimit(RLIMIT_NOFILE, &now);
                return now.rlim_cur == after ? 0 : 1;
              }),
              0);
  }
}

}  // namespace
}  // namespace verdanook::guest
