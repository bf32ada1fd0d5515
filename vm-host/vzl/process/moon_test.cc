#include "vm-host/vzl/process/moon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "tests/support/testing.h"

namespace verdanook::vzl::process {
namespace {

using namespace std::chrono_literals;

std::vector<InitramfsEntry> test_moon_root() {
  auto bytes = common::read_regular_file(testing::binary_dir() + "/test-moon/initramfs.cpio.gz", kMaxInitramfsBytes);
  if (!bytes) return {};
  auto entries = read_initramfs(*bytes);
  return entries ? std::move(*entries) : std::vector<InitramfsEntry>{};
}

// A moon from the test initramfs on a pty console, with eth0.
class MoonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::is_root()) GTEST_SKIP() << "process moons need root";
    root_ = test_moon_root();
    ASSERT_FALSE(root_.empty());
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    master_.reset(master);
    slave_.reset(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    testing::make_dirs(dir_ / "work", 0700);
    testing::make_dirs(dir_ / "vsock", 0700);
  }

  std::expected<Moon, common::IoError> launch(std::string command_line) {
    MoonSetup setup;
    setup.root = root_;
    setup.command_line = std::move(command_line);
    setup.work_directory = dir_ / "work";
    setup.vsock_directory = dir_ / "vsock";
    setup.console = slave_.get();
    setup.mac = std::array<uint8_t, 6>{0x02, 0x86, 0xa4, 0x27, 0x75, 0x7a};
    auto moon = launch_moon(setup);
    slave_.reset();
    return moon;
  }

  // Console output until `needle` shows, or everything within the patience.
  std::string read_until(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (seen_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }

  void type(std::string_view line) { ASSERT_TRUE(common::write_all(master_.get(), std::string(line) + "\n")); }

  // The moon's end, once its init has gone.
  MoonEnd wait_end(const Moon& moon) {
    pollfd p{moon.pidfd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing::kPatience).count())), 1);
    auto end = reap_moon(moon.pidfd.get());
    EXPECT_TRUE(end && *end);
    return end && *end ? **end : MoonEnd{};
  }

  testing::TempDir dir_;
  std::vector<InitramfsEntry> root_;
  common::UniqueFd master_, slave_;
  std::string seen_;
};

#define LAUNCH_OR_SKIP(moon, line)                                                                  \
  auto moon = launch(line);                                                                         \
  if (!moon && moon.error().text.find("cannot start the moon") != std::string::npos)                \
    GTEST_SKIP() << "the kernel refuses the namespaces: " << moon.error().text;                     \
  ASSERT_TRUE(moon) << moon.error().text

TEST_F(MoonTest, InitRunsAsPidOneWithTheCommandLineDevicesAndItsOwnNetwork) {
  LAUNCH_OR_SKIP(moon, "console=hvc0 verdanook.address=fd56:6572:6461:6e6f::1");
  EXPECT_TRUE(moon->tap);
  EXPECT_NE(read_until("moon: ready").find("moon: ready"), std::string::npos);
  type("echo \"pid=$$ host=$(hostname) cmdline=$(cat /proc/cmdline)\"");
  EXPECT_NE(read_until("cmdline=console").find("pid=1 host=moon cmdline=console=hvc0 verdanook.address=fd56:6572:6461:6e6f::1"),
            std::string::npos)
      << seen_;
  type("echo links=$(ls /sys/class/net | tr '\\n' ,) mac=$(cat /sys/class/net/eth0/address) vsock=$(ls -d /run/vzl/vsock)");
  EXPECT_NE(read_until("vsock=").find("links=eth0,lo, mac=02:86:a4:27:75:7a vsock=/run/vzl/vsock"), std::string::npos)
      << seen_;
  type("poweroff -f");
  MoonEnd end = wait_end(*moon);
  EXPECT_TRUE(end.stopped) << end.description;
}

TEST_F(MoonTest, RebootStopsTheMoonAndAnyOtherEndIsAFailure) {
  {
    LAUNCH_OR_SKIP(moon, "");
    read_until("moon: ready");
    type("reboot -f");
    EXPECT_TRUE(wait_end(*moon).stopped);
  }
  {
    slave_.reset();
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    master_.reset(master);
    slave_.reset(slave);
    seen_.clear();
    LAUNCH_OR_SKIP(moon, "");
    read_until("moon: ready");
    type("exit 3");
    MoonEnd end = wait_end(*moon);
    EXPECT_FALSE(end.stopped);
    EXPECT_EQ(end.description, "guest init exited with status 3");
  }
}

TEST_F(MoonTest, AKilledInitIsAFailureAndTakesTheMoonWithIt) {
  LAUNCH_OR_SKIP(moon, "");
  read_until("moon: ready");
  type("sleep 1000 &");
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, moon->pidfd.get(), SIGKILL, nullptr, 0), 0);
  MoonEnd end = wait_end(*moon);
  EXPECT_FALSE(end.stopped);
  EXPECT_EQ(end.description, "guest init was killed by signal 9 (" + common::signal_description(SIGKILL) + ")");
}

TEST(MoonEnd, DescribesEachEnd) {
  EXPECT_TRUE(describe_moon_end(CLD_KILLED, SIGINT).stopped);
  EXPECT_TRUE(describe_moon_end(CLD_KILLED, SIGHUP).stopped);
  EXPECT_FALSE(describe_moon_end(CLD_EXITED, 0).stopped);
  EXPECT_EQ(describe_moon_end(CLD_EXITED, 0).description, "guest init exited with status 0");
  EXPECT_FALSE(describe_moon_end(CLD_DUMPED, SIGSEGV).stopped);
}

}  // namespace
}  // namespace verdanook::vzl::process
