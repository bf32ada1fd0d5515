/*
 * Checks that checkEventfd accepts ordinary eventfds, whatever their flags or count, and refuses
 * semaphore eventfds, pipes, timerfds, memfds, /dev/null and sockets. Also checks that
 * EventfdWriter adds exactly 1 to a plain eventfd, adds nothing to a blocking eventfd whose count
 * is full, and stops within the patience.
 */
#include "vm-host/vzl/qemu/shared_eventfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/support/testing.h"
#include "vm-host/vzl/qemu/test_front_end.h"

namespace verdanook::vzl::qemu {
namespace {

namespace t = verdanook::testing;
namespace hostile = testing::hostile;

TEST(CheckEventfd, TakesAnOrdinaryEventfdAndNothingElse) {
  // Declared outside the cases so the socket's peer stays open while the socket is checked.
  common::UniqueFd socketPeer;
  struct Case {
    const char* name;
    std::function<common::UniqueFd()> make;
    std::string refusal;  // empty: taken
  };
  // The semaphore case expects a refusal only on kernels whose fdinfo shows the semaphore line;
  // elsewhere it is accepted.
  const Case cases[] = {
      {"an eventfd", [] { return common::UniqueFd(::eventfd(0, EFD_CLOEXEC)); }, ""},
      {"a blocking eventfd holding a count", [] { return common::UniqueFd(::eventfd(7, EFD_CLOEXEC)); }, ""},
      {"a semaphore eventfd", [] { return hostile::fullSemaphore(); },
       hostile::kernelShowsSemaphores() ? "a semaphore eventfd" : ""},
      {"a pipe", [] { return hostile::brokenPipe(); }, "not an eventfd"},
      {"a timerfd", [] { return hostile::fastTimer(); }, "not an eventfd"},
      {"a memfd", [] { return common::UniqueFd(::memfd_create("x", MFD_CLOEXEC)); }, "not an eventfd"},
      {"/dev/null", [] { return common::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)); }, "not an eventfd"},
      {"a socket",
       [&] {
         int fds[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
         socketPeer = common::UniqueFd(fds[1]);
         return common::UniqueFd(fds[0]);
       },
       "not an eventfd"},
  };
  for (const Case& c : cases) {
    common::UniqueFd fd = c.make();
    ASSERT_TRUE(fd) << c.name;
    auto checked = checkEventfd(fd.get());
    // An empty string stands for "accepted", so one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.refusal) << c.name;
  }
}

// The writer adds 1 to an eventfd; one QEMU filled and made blocking is
// skipped, so neither signal() nor the writer's stop waits on it.
TEST(EventfdWriter, AddsOneAndNeverWaitsOnAFullCount) {
  auto writer = EventfdWriter::start();
  ASSERT_TRUE(writer) << writer.error().message();
  // plain is non-blocking so that the test's own read of it cannot wait.
  auto plain = std::make_shared<const common::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto full = std::make_shared<const common::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  // UINT64_MAX - 1 is the largest count an eventfd holds, so adding 1 to `full`, which is
  // blocking, would block.
  const uint64_t most = UINT64_MAX - 1;
  ASSERT_EQ(::write(full->get(), &most, sizeof most), 8);

  const auto start = std::chrono::steady_clock::now();
  // The 100 signals to `full` mostly collapse into one queued entry. Each one the thread takes
  // finds POLLOUT missing and is skipped, so the later signal to `plain` is still reached.
  for (int i = 0; i < 100; ++i) (*writer)->signal(full);
  (*writer)->signal(plain);
  EXPECT_TRUE(t::wait_until([&] {
    pollfd p{plain->get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  uint64_t count = 0;
  ASSERT_EQ(::read(plain->get(), &count, sizeof count), 8);
  // Exactly 1 shows one write per signal.
  EXPECT_EQ(count, 1u);
  // Destroying the writer stops its thread, which must finish well within the patience.
  writer->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, t::kPatience);
  // O_NONBLOCK is set so this read cannot wait. A count still equal to `most` shows nothing was
  // written.
  ASSERT_EQ(::fcntl(full->get(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::read(full->get(), &count, sizeof count), 8);
  EXPECT_EQ(count, most) << "nothing was added to a full count";
}

}  // namespace
}  // namespace verdanook::vzl::qemu
