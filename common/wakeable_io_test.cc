#include "common/wakeable_io.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace verdanook::common {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

TEST(ReadWake, ReadsDataThenEndsOnQuitOrASilentGrace) {
  Pipe p;  // our own write end stays open: without the wake, a read would wait forever
  auto wake = ReadWake::make();
  ASSERT_TRUE(wake);
  ASSERT_EQ(::write(p.w.get(), "ab", 2), 2);
  char buf[8];
  EXPECT_EQ(*(*wake)->read(p.r.get(), buf, sizeof buf), 2u);
  std::thread quitter([&] {
    std::this_thread::sleep_for(20ms);
    (*wake)->quit();
  });
  EXPECT_EQ(*(*wake)->read(p.r.get(), buf, sizeof buf), 0u);
  quitter.join();

  auto graceful = ReadWake::make();
  (*graceful)->give_up_after(10ms);
  EXPECT_EQ(*(*graceful)->read(p.r.get(), buf, sizeof buf), 0u);
}

TEST(WriteAllBounded, GivesUpOnStopWhenThePeerNeverReads) {
  Pipe p;
  ASSERT_TRUE(set_nonblocking(p.w.get()));
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto r = write_all_bounded(p.w.get(), std::string(1 << 20, 'x'), stop, 5ms);
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WriteOutcome::Stopped);
  p.r.reset();
  stop = false;
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  auto broken = write_all_bounded(p.w.get(), "x", stop, 5ms);
  timespec zero{0, 0};
  ::sigtimedwait(&pipe_set, nullptr, &zero);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, EPIPE);
}

}  // namespace
}  // namespace verdanook::common
