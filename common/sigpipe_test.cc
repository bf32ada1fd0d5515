#include "common/sigpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace verdanook::common {
namespace {

bool sigpipe_blocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// A write into a pipe whose reader is gone: its errno, or 0 had it worked.
int write_to_closed_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[0]);
  const int error = ::write(fds[1], "x", 1) < 0 ? errno : 0;
  ::close(fds[1]);
  return error;
}

// Each case runs on a thread of its own: masks and pending signals are per
// thread, so the test process keeps its own.
template <class Body>
void on_own_thread(Body body) {
  std::thread(body).join();
}

TEST(Sigpipe, BlockedForTheRestOfTheThread) {
  on_own_thread([] {
    block_sigpipe_on_this_thread();
    EXPECT_EQ(write_to_closed_pipe(), EPIPE);
    EXPECT_TRUE(sigpipe_blocked());
    EXPECT_TRUE(sigpipe_pending()) << "stays pending, gone with the thread";
  });
}

TEST(Sigpipe, ScopedBlockTakesBackWhatItsWritesRaisedAndRestoresTheMask) {
  struct Case {
    const char* name;
    bool pending_before;  // a SIGPIPE already waiting, not ours to take
  };
  for (const Case& c : {Case{"nothing pending", false}, Case{"one pending before", true}}) {
    on_own_thread([&] {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      if (c.pending_before) {
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        ::pthread_kill(::pthread_self(), SIGPIPE);
      }
      const bool blocked_before = sigpipe_blocked();
      {
        ScopedSigpipeBlock block;
        EXPECT_TRUE(sigpipe_blocked()) << c.name;
        EXPECT_EQ(write_to_closed_pipe(), EPIPE) << c.name;
      }
      EXPECT_EQ(sigpipe_blocked(), blocked_before) << c.name;
      EXPECT_EQ(sigpipe_pending(), c.pending_before) << c.name;
      if (c.pending_before) {
        const timespec zero{0, 0};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
      }
    });
  }
}

}  // namespace
}  // namespace verdanook::common
