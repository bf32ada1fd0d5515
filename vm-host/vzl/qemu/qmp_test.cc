/*
 * Drives QmpChannel over a socketpair whose far end the test writes by hand, as QEMU would. The
 * tests cover a start through a greeting, an event and a line split across writes, then a refusal,
 * a closed peer, silence and a missing greeting. They also cover lastLineOf.
 */
#include "vm-host/vzl/qemu/qmp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "vm-host/vzl/qemu/qemu_backend.h"

namespace verdanook::vzl::qemu {
namespace {

using common::UniqueFd;
using namespace std::chrono_literals;

// A connected stream pair. `ours` goes to QmpChannel, and the test writes `qemu`.
struct Pair {
  UniqueFd ours, qemu;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    qemu = UniqueFd(fds[1]);
  }
};

// Thirty seconds is far beyond any expected wait, so only a failing test would reach it.
Deadline soon() { return std::chrono::steady_clock::now() + 30s; }

// QEMU's side of one start: its greeting and answers, with events and a
// line split across writes in between, as QEMU may send them.
TEST(Qmp, StartsThroughEventsAndSplitLines) {
  Pair p;
  // Everything up to half of cont's answer is written before open, so the socket already buffers
  // the greeting, the capabilities answer, an event and a partial line.
  ASSERT_TRUE(common::write_all(p.qemu.get(),
                                "{\"QMP\": {\"version\": {}, \"capabilities\": [\"oob\"]}}\r\n{\"return\": {}}\r\n"
                                "{\"timestamp\": {}, \"event\": \"RESUME\"}\r\n{\"ret"));
  // The rest of cont's answer arrives 50 ms later, while execute waits, so nextLine must poll
  // again and join the two halves.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    (void)common::write_all(p.qemu.get(), "urn\": {}}\r\n");
  });
  QmpChannel channel(p.ours.get());
  EXPECT_TRUE(channel.open(soon()));
  auto cont = channel.execute("cont", soon());
  late.join();
  EXPECT_TRUE(cont) << cont.error().message();
}

TEST(Qmp, RefusalsEndsAndSilenceAreErrors) {
  {
    Pair p;
    ASSERT_TRUE(
        common::write_all(p.qemu.get(), "{\"error\": {\"class\": \"GenericError\", \"desc\": \"no such thing\"}}\n"));
    auto r = QmpChannel(p.ours.get()).execute("cont", soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "QEMU refused \"cont\": no such thing");
  }
  {
    Pair p;
    // Closing QEMU's end makes the channel's first receive return zero.
    p.qemu.reset();
    auto r = QmpChannel(p.ours.get()).open(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "QEMU's monitor closed");
  }
  {
    Pair p;
    // Nothing is ever written, so the 10 ms deadline ends the wait.
    auto r = QmpChannel(p.ours.get()).open(std::chrono::steady_clock::now() + 10ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "QEMU's monitor did not answer in time");
  }
  {
    Pair p;
    // This line is valid JSON without a "QMP" key, so it fails the greeting check.
    ASSERT_TRUE(common::write_all(p.qemu.get(), "{\"hello\": 1}\n"));
    auto r = QmpChannel(p.ours.get()).open(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "QEMU's monitor did not greet");
  }
}

TEST(QemuOutput, TheLastLineIsTheOneThatSaysWhy) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"\n\n  \n", ""},
      {"Guest crashed", "Guest crashed"},
      {"warning: one\nqemu-system-x86_64: -drive x: Could not open\n", "qemu-system-x86_64: -drive x: Could not open"},
      {"first\nlast  \r\n\n", "last"},
  };
  // Empty and blank-only output gives an empty line. Trailing spaces, \r and blank lines are
  // trimmed away before the last line is taken.
  for (const auto& [output, line] : cases) EXPECT_EQ(lastLineOf(output), line) << output;
}

}  // namespace
}  // namespace verdanook::vzl::qemu
