#include "vm-host/vzl/process/moon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "common/fd_io.h"
#include "common/socket_io.h"
#include "vm-host/vzl/process/console_pump.h"
#include "vm-host/vzl/process/frame_pump.h"
#include "vm-host/vzl/process/loop_device.h"
#include "vm-host/vzl/process/vsock_host.h"
#include "common/file_read.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/process/test_moon.h"

namespace verdanook::vzl::process {
namespace {

using namespace std::chrono_literals;

std::vector<InitramfsEntry> test_moon_root() {
  auto bytes = common::read_regular_file(test_moon::initramfs(), kMaxInitramfsBytes);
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
  }

  std::expected<Moon, common::IoError> launch(std::string command_line, std::optional<dev_t> disk = std::nullopt) {
    MoonSetup setup;
    setup.disk = disk;
    setup.root = root_;
    setup.command_line = std::move(command_line);
    setup.console = slave_.get();
    setup.mac = std::array<uint8_t, 6>{0x02, 0x86, 0xa4, 0x27, 0x75, 0x7a};
    auto moon = launch_moon(setup);
    slave_.reset();
    return moon;
  }

  std::string read_until(std::string_view needle) {
    console_.attach(master_.get());
    return console_.read_until(needle);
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
  test_moon::Console console_;
};

#define LAUNCH_OR_SKIP(moon, ...)                                                                   \
  auto moon = launch(__VA_ARGS__);                                                                      \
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
      << console_.seen();
  type("echo links=$(ls /sys/class/net | tr '\\n' ,) mac=$(cat /sys/class/net/eth0/address) vsock=$(ls -d /run/vzl/vsock)");
  EXPECT_NE(read_until("vsock=").find("links=eth0,lo, mac=02:86:a4:27:75:7a vsock=/run/vzl/vsock"), std::string::npos)
      << console_.seen();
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
    console_.clear();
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

// The devices around a moon: its disk on a loop device of the lease's own
// descriptor, frames through the TAP pump, the console through the pump,
// and virtual sockets both ways through the guest agent's Unix build, with
// the sandbox supervisor serving the guest control socket.
TEST_F(MoonTest, DiskFramesConsoleAndVirtualSocketsReachTheMoon) {
  const std::string image = dir_ / "disk.img";
  auto mkfs = testing::run_command({"sh", "-c", "truncate -s 128M '" + image + "' && mkfs.btrfs -q '" + image + "'"});
  if (mkfs.status != 0) GTEST_SKIP() << "no mkfs.btrfs: " << mkfs.output;
  common::UniqueFd lease(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lease);
  auto loop = attach_loop(lease.get(), false, true);
  if (!loop) GTEST_SKIP() << "no loop devices here: " << loop.error().code;
  LAUNCH_OR_SKIP(moon, "", loop->number);

  // The console through its pump: our end is a pipe pair.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  common::UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  auto console = ConsolePump::start(std::move(master_), in_read.get(), out_write.get());
  ASSERT_TRUE(console);
  master_ = std::move(out_read);  // read_until and type now go through the pump
  auto say = [&](std::string_view line) { ASSERT_TRUE(common::write_all(in_write.get(), std::string(line) + "\n")); };

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  common::UniqueFd vm_end(pair[0]), bridge_end(pair[1]);
  auto frames = FramePump::start(std::move(moon->tap), vm_end.get());
  ASSERT_TRUE(frames);

  EXPECT_NE(read_until("moon: ready").find("moon: ready"), std::string::npos);
  say("echo disk=$(dd if=/dev/vda bs=1 skip=65600 count=8 2>/dev/null)");
  EXPECT_NE(read_until("disk=").find("disk=_BHRfS_M"), std::string::npos) << console_.seen();

  // eth0 up: the moon's own IPv6 stack sends frames from its MAC.
  say("ip link set eth0 up");
  pollfd p{bridge_end.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing::kPatience).count())), 1);
  char frame[2048];
  ssize_t n = ::recv(bridge_end.get(), frame, sizeof frame, 0);
  ASSERT_GE(n, 14);
  EXPECT_EQ(std::string(frame + 6, 6), std::string("\x02\x86\xa4\x27\x75\x7a", 6));

  // Host to guest port 5000: the agent bridges to the supervisor's socket.
  say(test_moon::kStartAgents);
  read_until("agents=up");
  ASSERT_TRUE(moon->vsock);
  const std::string vsock = vsock_directory(moon->vsock.get());
  std::expected<common::UniqueFd, common::IoError> control = std::unexpected(common::IoError::from_errno(ENOENT));
  testing::wait_until([&] {
    control = connect_guest(vsock, 5000, 1024);
    return control.has_value();
  });
  ASSERT_TRUE(control) << control.error().code;
  EXPECT_EQ(test_moon::half_closed_exchange(control->get(), "status\n"), test_moon::kIdleStatus) << console_.seen();

  // Guest to host port 5001 through the agent's egress mode.
  auto listener = listen_host(vsock, 5001);
  ASSERT_TRUE(listener);
  say("verdanook-zuzi-uds --egress-listen 8080 & sleep 0.3; echo hello | nc 127.0.0.1 8080 & echo egress=sent");
  pollfd lp{listener->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&lp, 1, static_cast<int>(std::chrono::milliseconds(testing::kPatience).count())), 1);
  common::UniqueFd guest(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(guest);
  auto guest_port = read_guest_hello(guest.get());
  ASSERT_TRUE(guest_port);
  EXPECT_GE(*guest_port, 1024u);
  ASSERT_TRUE(accept_guest(guest.get(), 5001));
  std::string hello;
  char buf[256];
  testing::wait_until([&] {
    ssize_t got = ::recv(guest.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) hello.append(buf, static_cast<size_t>(got));
    return hello.find('\n') != std::string::npos || got == 0;
  });
  EXPECT_EQ(hello, "hello\n");

  say("poweroff -f");
  EXPECT_TRUE(wait_end(*moon).stopped);
  (*console)->drain(std::chrono::milliseconds(200));
  (*frames)->stop();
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
