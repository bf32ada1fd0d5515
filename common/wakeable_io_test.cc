#include "common/wakeable_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/sigpipe.h"
#include "tests/support/testing.h"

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

namespace vt = verdanook::testing;

TEST(ReadWake, ReadsDataThenEndsOnQuitOrASilentGrace) {
  Pipe p;  // our own write end stays open: without the wake, a read would wait forever
  auto wake = ReadWake::make();
  ASSERT_TRUE(wake);
  ASSERT_EQ(::write(p.w.get(), "ab", 2), 2);
  char buf[8];
  EXPECT_EQ(*(*wake)->read(p.r.get(), buf, sizeof buf), 2u);
  // Quit only once the reader waits, so it is the wake that ends the wait.
  const pid_t reader = ::gettid();
  std::atomic<bool> returned{false};
  std::thread quitter([&] {
    EXPECT_TRUE(vt::wait_until([&] { return vt::sleeps_in(reader, "poll"); }));
    (*wake)->quit();
    // A reader the wake left waiting is let go by a byte, which it then shows.
    if (!vt::wait_until([&] { return returned.load(); })) (void)!::write(p.w.get(), "!", 1);
  });
  auto after_quit = (*wake)->read(p.r.get(), buf, sizeof buf);
  returned = true;
  quitter.join();
  ASSERT_TRUE(after_quit);
  EXPECT_EQ(*after_quit, 0u);

  auto graceful = ReadWake::make();
  (*graceful)->give_up_after(10ms);
  EXPECT_EQ(*(*graceful)->read(p.r.get(), buf, sizeof buf), 0u);
}

TEST(WriteAllBounded, GivesUpOnStopWhenThePeerNeverReads) {
  ScopedSigpipeBlock no_sigpipe;  // a write to the broken pipe fails with EPIPE
  Pipe p;
  ASSERT_TRUE(set_nonblocking(p.w.get()));
  std::atomic<bool> stop{false};
  // Stop only once the writer waits for room the reader never makes.
  const pid_t writer = ::gettid();
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    EXPECT_TRUE(vt::wait_until([&] { return vt::sleeps_in(writer, "poll"); }));
    stop = true;
    // A writer deaf to the stop is let go by a broken pipe, which it then shows.
    if (!vt::wait_until([&] { return returned.load(); })) p.r.reset();
  });
  auto r = write_all_bounded(p.w.get(), std::string(1 << 20, 'x'), stop, 5ms);
  returned = true;
  stopper.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, WriteOutcome::Stopped);
  p.r.reset();
  stop = false;
  auto broken = write_all_bounded(p.w.get(), "x", stop, 5ms);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, EPIPE);
}

}  // namespace
}  // namespace verdanook::common
