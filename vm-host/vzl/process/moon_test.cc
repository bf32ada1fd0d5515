#include "vm-host/vzl/process/moon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/socket_io.h"
#include "common/vsock_line.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/process/console_pump.h"
#include "vm-host/vzl/process/frame_pump.h"
#include "vm-host/vzl/process/loop_device.h"
#include "vm-host/vzl/process/test_moon.h"
#include "vm-host/vzl/process/vsock_host.h"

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
    if (!testing::is_root()) GTEST_SKIP() << testing::machine_reason("process moons need root");
    root_ = test_moon_root();
    ASSERT_FALSE(root_.empty());
    fresh_console();
  }

  std::expected<Moon, common::IoError> launch(std::string command_line, std::optional<dev_t> disk = std::nullopt,
                                              std::vector<MoonShare> shares = {}) {
    auto lease = lease_moon_ids();
    if (!lease) return std::unexpected(lease.error());
    lease_.emplace(std::move(*lease));
    MoonSetup setup;
    setup.ids = lease_->ids();
    setup.shares = std::move(shares);
    setup.disk = disk;
    setup.root = root_;
    setup.command_line = std::move(command_line);
    setup.console = slave_.get();
    setup.mac = std::array<uint8_t, 6>{0x02, 0x86, 0xa4, 0x27, 0x75, 0x7a};
    auto moon = launch_moon(setup);
    slave_.reset();
    return moon;
  }

  // A new console pty (for each launch).
  void fresh_console() {
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    master_.reset(master);
    slave_.reset(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    console_.clear();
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

  const MoonIds& ids() const { return lease_->ids(); }

  testing::TempDir dir_;
  std::optional<MoonIdLease> lease_;  // the last launch's
  std::vector<InitramfsEntry> root_;
  common::UniqueFd master_, slave_;
  test_moon::Console console_;
};

// Skips where the machine cannot run moons at all; anywhere else a moon that
// does not start is a failure.
#define LAUNCH_OR_SKIP(moon, ...)                                                               \
  if (auto why = test_moon::moons_unavailable()) GTEST_SKIP() << testing::machine_reason(*why); \
  auto moon = launch(__VA_ARGS__);                                                              \
  ASSERT_TRUE(moon) << moon.error().text

TEST_F(MoonTest, InitRunsAsPidOneWithTheCommandLineDevicesAndItsOwnNetwork) {
  LAUNCH_OR_SKIP(moon, "console=hvc0 verdanook.address=fd56:6572:6461:6e6f::1");
  EXPECT_TRUE(moon->tap);
  EXPECT_NE(read_until("moon: ready").find("moon: ready"), std::string::npos);
  type("echo \"pid=$$ host=$(hostname) cmdline=$(cat /proc/cmdline)\"");
  EXPECT_NE(read_until("cmdline=console")
                .find("pid=1 host=moon cmdline=console=hvc0 verdanook.address=fd56:6572:6461:6e6f::1"),
            std::string::npos)
      << console_.seen();
  type(
      "echo links=$(ls /sys/class/net | tr '\\n' ,) mac=$(cat /sys/class/net/eth0/address) vsock=$(ls -d /run/vzl/vsock)");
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
    fresh_console();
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
  if (mkfs.status != 0) GTEST_SKIP() << testing::machine_reason("no mkfs.btrfs: " + mkfs.output);
  if (auto why = test_moon::loop_devices_unavailable()) GTEST_SKIP() << testing::machine_reason(*why);
  common::UniqueFd lease(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lease);
  auto loop = attach_loop(lease.get(), false, true);
  ASSERT_TRUE(loop) << common::os_error_text(loop.error().code);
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
  const int vsock = moon->vsock.get();
  std::expected<common::UniqueFd, common::IoError> control = std::unexpected(common::IoError::from_errno(ENOENT));
  testing::wait_until([&] {
    control = connect_guest(vsock, 5000, 1024);
    return control.has_value();
  });
  ASSERT_TRUE(control) << control.error().code;
  EXPECT_EQ(test_moon::half_closed_exchange(control->get(), "status\n"), test_moon::kIdleStatus) << console_.seen();

  // Guest to host port 5001 through the agent's egress mode.
  auto listener = listen_host(vsock, 5001, ids().uid, ids().gid);
  ASSERT_TRUE(listener) << listener.error().code;
  say("verdanook-zuzi-uds --egress-listen 8080 & sleep 0.3; echo hello | nc 127.0.0.1 8080 & echo egress=sent");
  pollfd lp{listener->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&lp, 1, static_cast<int>(std::chrono::milliseconds(testing::kPatience).count())), 1);
  common::UniqueFd guest(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(guest);
  ASSERT_EQ(common::vsock_line::set_receive_timeout(guest.get(), common::vsock_line::kWaitSeconds), 0);
  auto hello = common::vsock_line::read_line(guest.get());
  ASSERT_TRUE(hello);
  auto guest_port = common::vsock_line::parse_line(*hello, "CONNECT");
  ASSERT_TRUE(guest_port) << *hello;
  EXPECT_GE(*guest_port, 1024u);
  ASSERT_TRUE(accept_guest(guest.get(), 5001));
  std::string sent;
  char buf[256];
  testing::wait_until([&] {
    ssize_t got = ::recv(guest.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) sent.append(buf, static_cast<size_t>(got));
    return sent.find('\n') != std::string::npos || got == 0;
  });
  EXPECT_EQ(sent, "hello\n");

  say("poweroff -f");
  EXPECT_TRUE(wait_end(*moon).stopped);
  (*console)->drain(std::chrono::milliseconds(200));
  (*frames)->stop();
}

// Where `path` lives on the host: its file system's device and type, and
// `path` relative to that file system's mount point.
struct HostFileSystem {
  dev_t device = 0;
  std::string type;
  std::string relative;
};
HostFileSystem file_system_of(const std::string& path) {
  namespace fs = std::filesystem;
  HostFileSystem out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  out.device = st.st_dev;
  fs::path at = fs::canonical(path), mount = at;
  for (fs::path up = mount.parent_path(); up != mount; mount = up, up = up.parent_path()) {
    struct stat parent;
    if (::stat(up.c_str(), &parent) != 0 || parent.st_dev != st.st_dev) break;
  }
  out.relative = at.lexically_relative(mount).string();
  // mountinfo: "id parent major:minor root point options ... - type source ..."
  const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::istringstream lines(testing::read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id, parent, numbers;
    words >> id >> parent >> numbers;
    const size_t dash = line.find(" - ");
    if (numbers != device || dash == std::string::npos) continue;
    std::istringstream(line.substr(dash + 3)) >> out.type;
    break;
  }
  return out;
}

// Puts a host file's text back if a test that must not change it did.
class Restore {
 public:
  explicit Restore(std::string path) : path_(std::move(path)), text_(testing::read_file(path_)) {}
  ~Restore() {
    if (testing::read_file(path_) == text_) return;
    common::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd) (void)common::write_all(fd.get(), text_);
  }
  const std::string& text() const { return text_; }

 private:
  std::string path_, text_;
};

// An /init that sets out to take the host: a node for the host's disk and
// its mount, writes under /proc/sys and /sys. Each is refused, the host is
// unchanged, and the moon's root is no root of the host's.
TEST_F(MoonTest, AHostileInitCannotReachTheHost) {
  const HostFileSystem host = file_system_of(dir_.path());
  ASSERT_FALSE(host.relative.empty());
  ASSERT_FALSE(host.type.empty());
  Restore core_pattern("/proc/sys/kernel/core_pattern");
  LAUNCH_OR_SKIP(moon, "");
  read_until("moon: ready");
  type("mknod /tmp/disk b " + std::to_string(major(host.device)) + " " + std::to_string(minor(host.device)) +
       " && echo node=made || echo node=refused; mkdir -p /mnt/host; mount -t " + host.type +
       " /tmp/disk /mnt/host && echo x > /mnt/host/" + host.relative +
       "/escaped && echo mount=made || echo mount=refused");
  type("echo core.vzl-moon > /proc/sys/kernel/core_pattern && echo sysctl=written || echo sysctl=refused");
  type("echo 1280 > /sys/class/net/lo/mtu && echo sys=written || echo sys=refused");
  type("echo dev=$(ls /dev | tr '\\n' ,) end");
  const std::string& seen = read_until("end");
  EXPECT_NE(seen.find("node=refused"), std::string::npos) << seen;
  EXPECT_NE(seen.find("mount=refused"), std::string::npos) << seen;
  EXPECT_NE(seen.find("sysctl=refused"), std::string::npos) << seen;
  EXPECT_NE(seen.find("sys=refused"), std::string::npos) << seen;
  EXPECT_NE(seen.find("dev=console,fd,full,null,ptmx,pts,random,shm,stderr,stdin,stdout,tty,urandom,zero, end"),
            std::string::npos)
      << seen;
  EXPECT_FALSE(testing::exists(dir_ / "escaped"));
  EXPECT_EQ(testing::read_file("/proc/sys/kernel/core_pattern"), core_pattern.text());

  // Seen from the host: an unprivileged user, confined.
  const std::string status = testing::read_file("/proc/" + std::to_string(moon->pid) + "/status");
  const std::string id = std::to_string(ids().uid);
  EXPECT_NE(status.find("Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
  type("poweroff -f");
  EXPECT_TRUE(wait_end(*moon).stopped);
}

InitramfsEntry entry(std::string parent, std::string name, mode_t mode, std::string data = {}) {
  InitramfsEntry e;
  e.parent = std::move(parent);
  e.name = std::move(name);
  e.mode = mode;
  e.data = std::move(data);
  return e;
}

// An archive whose entries play tricks with links to host files: the
// host's files keep their modes, and an entry beneath a link stops the
// start.
TEST_F(MoonTest, AHostileInitramfsLeavesTheHostsFilesAlone) {
  // Not beneath /tmp, which the moon's root covers while it is unpacked.
  testing::TempDir host_files(testing::Backing::memory);
  const std::string target = host_files / "target";
  testing::write_file(target, "host file", 0600);
  ::chmod(target.c_str(), 0600);
  testing::make_dirs(host_files / "host", 0755);
  root_.push_back(entry("", "chm", S_IFLNK | 0777, target));
  root_.push_back(entry("", "chm", S_IFDIR | 04777));
  root_.push_back(entry("", "hostdir", S_IFLNK | 0777, host_files / "host"));
  {
    LAUNCH_OR_SKIP(moon, "");
    read_until("moon: ready");
    type("[ -d /chm ] && [ ! -L /chm ] && echo chm=directory || echo chm=other");
    EXPECT_NE(read_until("chm=").find("chm=directory"), std::string::npos) << console_.seen();
    type("poweroff -f");
    EXPECT_TRUE(wait_end(*moon).stopped);
  }
  EXPECT_EQ(testing::mode_of(target), 0600u);
  EXPECT_EQ(testing::read_file(target), "host file");

  root_.push_back(entry("hostdir", "planted", S_IFREG | 04755, "x"));
  fresh_console();
  auto moon = launch("");
  ASSERT_FALSE(moon);
  EXPECT_EQ(moon.error().text, "cannot unpack the initramfs: " + common::os_error_text(ELOOP));
  EXPECT_TRUE(std::filesystem::is_empty(host_files / "host"));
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
