/*
 * Tests the descriptor helpers against real pipes, sockets and devices. It covers write_all across
 * short writes, the errno each failure carries, read_some surviving signals that interrupt it, and
 * BytesReader running dry. The signal test restores the previous SIGUSR1 handler after joining its
 * interrupter.
 */
#include "common/fd_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/socket_io.h"
#include "common/unique_fd.h"
#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = read_some(fd, buffer, sizeof buffer);
    // Stops at end of file or at the first error and returns what was gathered so far.
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// More than a pipe holds, so the writes come back short and are continued.
TEST(FdIo, WriteAllContinuesShortWrites) {
  Pipe pipe;
  ASSERT_TRUE(pipe.read.valid());
  std::string data(1 << 20, '\0');
  // Multiplying by 31 gives a varying byte pattern, so a lost or reordered chunk makes the
  // comparison fail.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::string got;
  std::thread reader([&] { got = drain(pipe.read.get()); });
  EXPECT_TRUE(write_all(pipe.write.get(), data));
  // Closing the write end gives the reader its end of file; without it drain never returns and
  // join waits forever.
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(FdIo, FailuresCarryErrno) {
  struct Case {
    const char* name;
    std::expected<void, IoError> result;
    int code;
  };
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  ::close(pair[1]);
  const Case cases[] = {
      {"bad descriptor", write_all(-1, "x"), EBADF},
      {"full device", write_all(full.get(), "x"), ENOSPC},
      {"closed peer, no signal", send_all(ours.get(), "x"), EPIPE},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().code, c.code) << c.name;
  }
  EXPECT_TRUE(write_all(-1, ""));  // nothing to write touches nothing
  // A zero-size read still reaches read(2), so the bad descriptor shows.
  EXPECT_EQ(read_some(-1, nullptr, 0).error().code, EBADF);
}

std::atomic<int> interruptions{0};
void count_signal(int) { interruptions.fetch_add(1); }

// A signal that interrupts a blocked read (no SA_RESTART) is retried.
TEST(FdIo, ReadSomeRetriesInterruptedReads) {
  // sa_flags stays zero, so SA_RESTART is not set and the interrupted read returns EINTR instead
  // of restarting in the kernel.
  struct sigaction action{}, previous{};
  action.sa_handler = count_signal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  interruptions = 0;
  Pipe pipe;
  const pthread_t reader = ::pthread_self();
  const pid_t reader_tid = ::gettid();
  constexpr int kSignals = 5;
  std::thread interrupter([&] {
    // Each signal lands on a read that waits, and the next waits only once
    // the read has gone back to waiting after the one before.
    for (int i = 0; i < kSignals; ++i) {
      if (!testing::wait_until([&] { return testing::sleeps_in(reader_tid, "pipe_read"); })) break;
      ::pthread_kill(reader, SIGUSR1);
      if (!testing::wait_until([&] { return interruptions.load() > i; })) break;
    }
    (void)write_all(pipe.write.get(), "late");
  });
  char buffer[8];
  auto n = read_some(pipe.read.get(), buffer, sizeof buffer);
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(n) << n.error().code;
  EXPECT_EQ(std::string(buffer, *n), "late");
  // Each counted signal hit a waiting read, so read_some retried kSignals times before the data
  // arrived.
  EXPECT_EQ(interruptions.load(), kSignals);
}

TEST(FdIo, BytesReaderHandsOutItsBytesOnce) {
  BytesReader reader("abcde");
  char buffer[3];
  std::string got;
  // With a 3-byte buffer the reads give "abc", then "de", then 0 twice, and each is followed by a
  // bar.
  for (int i = 0; i < 4; ++i) got += std::string(buffer, *reader.read(buffer, sizeof buffer)) + "|";
  EXPECT_EQ(got, "abc|de|||");
}

}  // namespace
}  // namespace verdanook::common
