#include "vm-host/vzl/process/moon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/mount.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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

// A per-user quota the kernel charges to the user that made a user
// namespace: a moon's floods of it must end at the moon's own limits and
// leave host root's untouched.
enum class Quota { inotify_instances, inotify_watches, fanotify_groups, user_namespaces };

struct Flood {
  int taken = 0;  // how many the moon got
  int error = 0;  // why the next was refused (0: never, within the bound)
};

// A new user namespace, held by the descriptor returned (or -1 with
// errno), made by a child that ends once it is held.
int hold_new_user_namespace() {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    const int made = ::unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
    (void)!::write(ready[1], &made, sizeof made);
    char c;
    (void)!::read(release[0], &c, 1);  // until the parent holds it
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  int made = EAGAIN;
  if (child < 0 || ::read(ready[0], &made, sizeof made) != sizeof made) made = EAGAIN;
  const int fd = made == 0 ? ::open(("/proc/" + std::to_string(child) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0 && made == 0) made = errno;
  ::close(ready[0]);
  ::close(release[1]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  errno = made;
  return fd;
}

// One more of `quota`, kept open: its descriptor, or -1 with errno.
int take(Quota quota, const std::vector<std::string>& files, size_t n, int& instance) {
  switch (quota) {
    case Quota::inotify_instances: return ::inotify_init1(IN_CLOEXEC);
    case Quota::inotify_watches: {
      // Many instances watch the same files: each mark is a watch.
      const size_t file = n % files.size();
      if (file == 0 && (instance = ::inotify_init1(IN_CLOEXEC)) < 0) return -1;
      return ::inotify_add_watch(instance, files[file].c_str(), IN_MODIFY) < 0 ? -1 : instance;
    }
    case Quota::fanotify_groups: return ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC, O_RDONLY);
    case Quota::user_namespaces: return hold_new_user_namespace();
  }
  return -1;
}

TEST_F(MoonTest, QuotaFloodsEndAtTheMoonsLimitsAndLeaveTheHostsRootItsOwn) {
  testing::TempDir watched;
  ASSERT_EQ(::chmod(watched.path().c_str(), 0755), 0);
  std::vector<std::string> files;
  for (int i = 0; i < 1024; ++i) {
    files.push_back(watched / std::to_string(i));
    testing::write_file(files.back(), "", 0644);
  }
  LAUNCH_OR_SKIP(moon, "");
  read_until("moon: ready");
  auto limit = [](std::string_view name) {
    for (const MoonUserLimit& l : kMoonUserLimits)
      if (name == l.name) return static_cast<int>(l.value);
    return 0;
  };
  struct Case {
    Quota quota;
    const char* name;
    int limit;     // the moon's own, for each of its users
    int refusal;   // the errno of a refused one
    int bound;     // the flood stops here, refused or not
  } cases[] = {
      {Quota::inotify_instances, "inotify instances", limit("max_inotify_instances"), EMFILE, 1024},
      {Quota::inotify_watches, "inotify watches", limit("max_inotify_watches"), ENOSPC, 100 * 1024},
      {Quota::fanotify_groups, "fanotify groups", limit("max_fanotify_groups"), EMFILE, 1024},
      {Quota::user_namespaces, "user namespaces", limit("max_user_namespaces"), ENOSPC, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int results[2], hold[2];
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t flooder = ::fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) {
      ::close(hold[1]);
      ::close(results[0]);
      Flood f;
      f.error = test_moon::become_moon_root(moon->pid, false);
      int instance = -1;
      for (size_t n = 0; f.error == 0 && f.taken < c.bound; ++n) {
        if (take(c.quota, files, n, instance) < 0) {
          f.error = errno;
        } else {
          ++f.taken;
        }
      }
      if (f.error == 0) f.error = -1;
      (void)!::write(results[1], &f, sizeof f);
      char c2;
      (void)!::read(hold[0], &c2, 1);  // holds all it took until then
      ::_exit(0);
    }
    ::close(results[1]);
    ::close(hold[0]);
    Flood f{};
    ASSERT_EQ(::read(results[0], &f, sizeof f), static_cast<ssize_t>(sizeof f));
    ::close(results[0]);

    // Host root, meanwhile.
    int root_error = 0, instance = -1;
    const int fd = take(c.quota, files, 0, instance);
    if (fd < 0) root_error = errno;
    if (instance >= 0 && instance != fd) ::close(instance);
    if (fd >= 0) ::close(fd);
    ::close(hold[1]);
    ::waitpid(flooder, nullptr, 0);

    if (c.quota == Quota::fanotify_groups && f.taken == 0 &&
        (f.error == EPERM || f.error == EINVAL || f.error == ENOSYS))
      continue;  // no unprivileged fanotify on this kernel
    EXPECT_EQ(f.error, c.refusal) << "taken: " << f.taken << ", "
                                  << (f.error > 0 ? common::os_error_text(f.error) : "never refused");
    EXPECT_LE(f.taken, c.limit);
    EXPECT_EQ(root_error, 0) << "host root's own was refused: " << common::os_error_text(root_error);
  }
  type("poweroff -f");
  EXPECT_TRUE(wait_end(*moon).stopped);
}

// How many processes of the host run as `uid`.
int processes_of(uid_t uid) {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string status = common::read_regular_file((it->path() / "status").string(), 1 << 16).value_or("");
    const size_t at = status.find("\nUid:\t");
    if (at != std::string::npos && std::strtoul(status.c_str() + at + 6, nullptr, 10) == uid) ++count;
  }
  return count;
}

// A fork flood in the moon ends at its process limit, far below the
// host's pid_max. The flood runs in a subshell: the shell that is the
// moon's init would end with its first failed fork.
TEST_F(MoonTest, AForkFloodEndsAtTheMoonsProcessLimit) {
  LAUNCH_OR_SKIP(moon, "");
  read_until("moon: ready");
  const std::string limits = testing::read_file("/proc/" + std::to_string(moon->pid) + "/limits");
  EXPECT_NE(limits.find(std::to_string(kMoonProcessLimit)), std::string::npos) << limits;
  type("(n=0; while [ $n -lt " + std::to_string(kMoonProcessLimit + 256) +
       " ]; do sleep 600 & n=$((n+1)); done) 2>/dev/null; echo flood=done");
  // A thousand forks and execs: minutes on a loaded machine.
  console_.attach(master_.get());
  ASSERT_TRUE(console_.saw("flood=done", std::chrono::minutes(10))) << console_.seen();
  const int flooded = processes_of(ids().uid);
  EXPECT_LE(flooded, static_cast<int>(kMoonProcessLimit));
  EXPECT_GE(flooded, static_cast<int>(kMoonProcessLimit) / 2) << "the flood did not run";
  type("kill -9 -1; poweroff -f");
  EXPECT_TRUE(wait_end(*moon).stopped);
}

// The mounts the host made for the moon keep their flags: /dev stays
// nosuid and noexec, a shared folder nosuid and nodev, whether the moon's
// root remounts them or sets their attributes.
TEST_F(MoonTest, TheMountFlagsTheHostSetStaySet) {
  testing::TempDir share;
  ASSERT_EQ(::chmod(share.path().c_str(), 0755), 0);
  LAUNCH_OR_SKIP(moon, "", std::nullopt, {{"s", share.path()}});
  read_until("moon: ready");
  type("mount -o remount,bind,exec,suid /dev; mount -o remount,bind,dev,suid /run/vzl/share/s; echo remounts=tried");
  read_until("remounts=tried");

  struct Case {
    const char* point;
    uint64_t locked;
  } cases[] = {
      {"/dev", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC},
      {"/run/vzl/share/s", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    int results[2];
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(results[0]);
      int error = test_moon::become_moon_root(moon->pid, true);
      if (error == 0) {
        mount_attr attr{};
        attr.attr_clr = c.locked;
        error = ::mount_setattr(AT_FDCWD, c.point, 0, &attr, sizeof attr) == 0 ? 0 : errno;
      }
      (void)!::write(results[1], &error, sizeof error);
      ::_exit(0);
    }
    ::close(results[1]);
    int error = -1;
    ASSERT_EQ(::read(results[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    ::close(results[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(error, EPERM) << common::os_error_text(error);

    const std::string info = testing::read_file("/proc/" + std::to_string(moon->pid) + "/mountinfo");
    const size_t at = info.find(std::string(" ") + c.point + " ");
    ASSERT_NE(at, std::string::npos) << info;
    const std::string options = info.substr(at, info.find('\n', at) - at);
    EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
    EXPECT_NE(options.find((c.locked & MOUNT_ATTR_NOEXEC) ? "noexec" : "nodev"), std::string::npos) << options;
  }
  type("poweroff -f");
  EXPECT_TRUE(wait_end(*moon).stopped);
}

}  // namespace
}  // namespace verdanook::vzl::process
