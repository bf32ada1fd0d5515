#include "vm-host/vzl/process/moon.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs_sys.h"

namespace verdanook::vzl::process {
namespace {

using common::IoError;
using common::UniqueFd;

constexpr size_t kChildStack = 1 << 20;
constexpr int kReportSeconds = 60;  // a moon root is built in well under a second

// What the child reports: a step that failed and its errno, or success.
enum Step : int {
  kReady = 0,
  kDeathSignal,
  kPrivateMounts,
  kRootMount,
  kRootOpen,
  kRootEntry,
  kMountPoint,
  kTap,
  kPivot,
  kProc,
  kCommandLine,
  kSys,
  kDev,
  kConsole,
  kDisk,
  kVsock,
  kShare,
  kOldRoot,
  kTerminal,
  kExec,
};

const char* step_text(int step) {
  switch (step) {
    case kDeathSignal: return "tie the moon to its host";
    case kPrivateMounts: return "make the moon's mounts private";
    case kRootMount: return "mount the moon's root";
    case kRootOpen: return "open the moon's root";
    case kRootEntry: return "unpack the initramfs";
    case kMountPoint: return "make the moon's mount points";
    case kTap: return "create the moon's network device";
    case kPivot: return "enter the moon's root";
    case kProc: return "mount the moon's /proc";
    case kCommandLine: return "set the moon's command line";
    case kSys: return "mount the moon's /sys";
    case kDev: return "make the moon's /dev";
    case kConsole: return "attach the moon's console";
    case kDisk: return "attach the moon's disk";
    case kVsock: return "attach the moon's virtual sockets";
    case kShare: return "attach a shared directory";
    case kOldRoot: return "leave the host's root";
    case kTerminal: return "make the console the moon's terminal";
    case kExec: return "run the moon's /init";
    default: return "start the moon";
  }
}

struct Report {
  int step = kReady;
  int error = 0;
};

// Everything the child needs, prepared by the host: strings are built and
// lists laid out before the clone, so the child never allocates.
struct Plan {
  const MoonSetup* setup = nullptr;
  std::string command_line;              // as /proc/cmdline shows it
  std::vector<std::string> mount_points; // relative to the root
  std::vector<std::string> share_sources;  // host directories
  std::vector<std::string> share_targets;  // /run/vzl/share/<tag>
  // The child's descriptors of share_sources, and room for the
  // "/proc/self/fd/<N>" text of each.
  std::vector<int> share_fds;
  std::vector<std::array<char, 32>> share_links;
  std::string console_source;            // /.old<console path>
  int report = -1;                       // the child's end of the report pair
};

constexpr char kOld[] = ".old";
// The root's mount point in the moon's own mount namespace: a directory
// every system has. What the host keeps beneath it stays visible to the
// host; in the moon's namespace it is hidden until the pivot leaves it.
constexpr char kRootMountPoint[] = "/tmp";
// The command line file's name in the root, until /proc/cmdline holds it.
constexpr char kCommandLineName[] = ".vzl-cmdline";
constexpr char kVsockDirectory[] = "/run/vzl/vsock";

// "/proc/self/fd/<fd>" into `out`, without allocating (child only).
void fd_link(int fd, std::array<char, 32>& out) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < static_cast<int>(sizeof digits));
  size_t at = 0;
  for (const char* p = kPrefix; *p; ++p) out[at++] = *p;
  while (n > 0) out[at++] = digits[--n];
  out[at] = '\0';
}

long openat2_beneath(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// The directory `parent` beneath `rootfd`, without following any link.
int open_parent(int rootfd, const std::string& parent) {
  if (parent.empty()) return ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
  return static_cast<int>(openat2_beneath(rootfd, parent.c_str(), O_PATH | O_DIRECTORY, 0));
}

bool write_whole(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// One initramfs entry beneath `rootfd`; an existing item is replaced, as the
// kernel's own unpacker does. Child only: system calls alone.
bool make_entry(int rootfd, const InitramfsEntry& e) {
  if (e.name.empty()) return ::fchmod(rootfd, e.mode & 07777) == 0 || errno == EBADF;
  int dir = open_parent(rootfd, e.parent);
  if (dir < 0) return false;
  const char* name = e.name.c_str();
  bool ok = false;
  const mode_t perm = e.mode & 07777;
  switch (e.mode & S_IFMT) {
    case S_IFDIR:
      ok = ::mkdirat(dir, name, perm) == 0 || errno == EEXIST;
      break;
    case S_IFREG: {
      ::unlinkat(dir, name, 0);
      int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
      if (fd >= 0) {
        ok = write_whole(fd, e.data);
        ::close(fd);
      }
      break;
    }
    case S_IFLNK:
      ::unlinkat(dir, name, 0);
      ok = ::symlinkat(e.data.c_str(), dir, name) == 0;
      break;
    default:
      ::unlinkat(dir, name, 0);
      ok = ::mknodat(dir, name, e.mode, e.rdev) == 0;
      break;
  }
  if (ok) ok = ::fchownat(dir, name, e.uid, e.gid, AT_SYMLINK_NOFOLLOW) == 0;
  if (ok && !S_ISLNK(e.mode)) ok = ::fchmodat(dir, name, perm, 0) == 0;
  int saved = errno;
  ::close(dir);
  errno = saved;
  return ok;
}

// Makes each component of `path` beneath `rootfd` a directory.
bool make_dirs_beneath(int rootfd, const std::string& path) {
  int dir = ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return false;
  const char* p = path.c_str();
  char part[256];
  while (*p) {
    size_t n = 0;
    while (p[n] && p[n] != '/') ++n;
    if (n == 0 || n >= sizeof part) {
      ::close(dir);
      errno = EINVAL;
      return false;
    }
    std::memcpy(part, p, n);
    part[n] = '\0';
    p += n;
    while (*p == '/') ++p;
    if (::mkdirat(dir, part, 0755) != 0 && errno != EEXIST) break;
    int next = static_cast<int>(openat2_beneath(dir, part, O_PATH | O_DIRECTORY, 0));
    ::close(dir);
    if (next < 0) return false;
    dir = next;
  }
  bool done = *p == '\0';
  int saved = errno;
  ::close(dir);
  errno = saved;
  return done;
}

// eth0 in the child's network namespace; the descriptor, or -1.
int make_tap(const std::array<uint8_t, 6>& mac) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "eth0", 5);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  int sock = -1;
  bool ok = ::ioctl(fd, TUNSETIFF, &ifr) == 0;
  if (ok) ok = (sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0;
  if (ok) {
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac.data(), mac.size());
    ok = ::ioctl(sock, SIOCSIFHWADDR, &ifr) == 0;
  }
  int saved = errno;
  if (sock >= 0) ::close(sock);
  if (!ok) {
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// A ready report carries the moon's descriptors: the virtual-socket
// directory, then the TAP device when there is one.
constexpr int kReportFds = 2;

void send_report(int sock, int step, int error, const int* fds = nullptr, int count = 0) {
  Report r{step, error};
  iovec iov{&r, sizeof r};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kReportFds)] = {};
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(count));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(count));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(count));
  }
  while (::sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void fail(const Plan& plan, int step) {
  send_report(plan.report, step, errno ? errno : EIO);
  ::_exit(127);
}

int make_node(const char* path, mode_t mode, dev_t dev) { return ::mknod(path, mode, dev); }

// The moon's first process, up to the exec of /init.
int child_main(void* arg) {
  // The child's own copy of the plan (no CLONE_VM): it may write to it.
  Plan& plan = *static_cast<Plan*>(arg);
  const MoonSetup& s = *plan.setup;
  errno = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan, kDeathSignal);
  ::umask(0);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(plan, kPrivateMounts);
  // Shared directories may lie beneath the root's mount point: hold them
  // before it hides them.
  for (size_t i = 0; i < plan.share_sources.size(); ++i) {
    plan.share_fds[i] = ::open(plan.share_sources[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (plan.share_fds[i] < 0) fail(plan, kShare);
    fd_link(plan.share_fds[i], plan.share_links[i]);
  }
  if (::mount("moon", kRootMountPoint, "tmpfs", 0, "mode=0755") != 0) fail(plan, kRootMount);
  int rootfd = ::open(kRootMountPoint, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) fail(plan, kRootOpen);
  for (const InitramfsEntry& e : s.root)
    if (!make_entry(rootfd, e)) fail(plan, kRootEntry);
  for (const std::string& point : plan.mount_points)
    if (!make_dirs_beneath(rootfd, point)) fail(plan, kMountPoint);
  {
    ::unlinkat(rootfd, kCommandLineName, 0);
    int fd = ::openat(rootfd, kCommandLineName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0 || !write_whole(fd, plan.command_line)) fail(plan, kCommandLine);
    ::close(fd);
  }
  int tap = -1;
  if (s.mac && (tap = make_tap(*s.mac)) < 0) fail(plan, kTap);

  if (::chdir(kRootMountPoint) != 0 || ::syscall(SYS_pivot_root, ".", kOld) != 0 || ::chdir("/") != 0)
    fail(plan, kPivot);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail(plan, kProc);
  if (::mount(kCommandLineName, "/proc/cmdline", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, "/proc/cmdline", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
      ::unlink(kCommandLineName) != 0)
    fail(plan, kCommandLine);
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail(plan, kSys);

  if (::mount("dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0 || make_node("/dev/null", S_IFCHR | 0666, makedev(1, 3)) ||
      make_node("/dev/zero", S_IFCHR | 0666, makedev(1, 5)) || make_node("/dev/full", S_IFCHR | 0666, makedev(1, 7)) ||
      make_node("/dev/random", S_IFCHR | 0666, makedev(1, 8)) ||
      make_node("/dev/urandom", S_IFCHR | 0666, makedev(1, 9)) || make_node("/dev/tty", S_IFCHR | 0666, makedev(5, 0)) ||
      ::mkdir("/dev/pts", 0755) || ::mkdir("/dev/shm", 01777) ||
      ::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") ||
      ::symlink("pts/ptmx", "/dev/ptmx") || ::symlink("/proc/self/fd", "/dev/fd") ||
      ::symlink("/proc/self/fd/0", "/dev/stdin") || ::symlink("/proc/self/fd/1", "/dev/stdout") ||
      ::symlink("/proc/self/fd/2", "/dev/stderr"))
    fail(plan, kDev);
  if (make_node("/dev/console", S_IFREG | 0600, 0) ||
      ::mount(plan.console_source.c_str(), "/dev/console", nullptr, MS_BIND, nullptr))
    fail(plan, kConsole);
  if (s.disk && make_node("/dev/vda", S_IFBLK | 0660, *s.disk)) fail(plan, kDisk);
  int vsock = -1;
  if (::chmod(kVsockDirectory, 0700) != 0 || (vsock = ::open(kVsockDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
    fail(plan, kVsock);
  for (size_t i = 0; i < plan.share_sources.size(); ++i)
    if (::mount(plan.share_links[i].data(), plan.share_targets[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      fail(plan, kShare);
  if (::umount2("/.old", MNT_DETACH) != 0 || ::rmdir("/.old") != 0) fail(plan, kOldRoot);

  ::umask(022);
  if (::setsid() < 0 || ::ioctl(s.console, TIOCSCTTY, 1) != 0 || ::dup2(s.console, 0) < 0 || ::dup2(s.console, 1) < 0 ||
      ::dup2(s.console, 2) < 0)
    fail(plan, kTerminal);
  if (s.console > 2) ::close(s.console);
  // Every host descriptor the moon has no business with goes at the exec.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);

  const int fds[kReportFds] = {vsock, tap};
  send_report(plan.report, kReady, 0, fds, tap >= 0 ? 2 : 1);
  if (tap >= 0) ::close(tap);
  ::close(vsock);
  char init[] = "/init";
  char* argv[] = {init, nullptr};
  char home[] = "HOME=/", term[] = "TERM=linux";
  char* envp[] = {home, term, nullptr};
  ::execve("/init", argv, envp);
  fail(plan, kExec);
}

std::unexpected<IoError> step_failure(int step, int error) {
  return std::unexpected(IoError::own(std::string("cannot ") + step_text(step) + ": " + common::os_error_text(error)));
}

// One report from the child (with the descriptors of a ready report, into
// `moon`); nullopt at the end of the stream, which after a ready report
// means /init runs (the child's end closes at the exec).
std::expected<std::optional<Report>, IoError> receive_report(int sock, Moon& moon) {
  Report r;
  iovec iov{&r, sizeof r};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kReportFds)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return std::unexpected(IoError::last());
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
        if (i == 0) {
          moon.vsock.reset(fd);
        } else if (i == 1) {
          moon.tap.reset(fd);
        } else {
          ::close(fd);
        }
      }
    }
  }
  if (n == 0) return std::nullopt;
  if (static_cast<size_t>(n) != sizeof r) return std::unexpected(IoError::from_errno(EPROTO));
  return r;
}

}  // namespace

std::expected<Moon, IoError> launch_moon(const MoonSetup& setup) {
  if (setup.console < 0) return std::unexpected(IoError::from_errno(EBADF));
  Plan plan;
  plan.setup = &setup;
  // The kernel's own /proc/cmdline ends with a line feed.
  plan.command_line = setup.command_line + "\n";
  // The console's path in the host's tree: a bind needs a mount of the
  // moon's own (copied) namespace, so never the descriptor's magic link.
  char console_path[4096];
  ssize_t console_len =
      ::readlink(("/proc/self/fd/" + std::to_string(setup.console)).c_str(), console_path, sizeof console_path - 1);
  if (console_len <= 0 || console_path[0] != '/') return std::unexpected(IoError::from_errno(console_len < 0 ? errno : ENOTTY));
  plan.console_source = "/.old" + std::string(console_path, static_cast<size_t>(console_len));
  plan.mount_points = {"proc", "sys", "dev", "run/vzl/vsock", kOld};
  for (const MoonShare& share : setup.shares) {
    if (share.tag.empty() || share.tag.find('/') != std::string::npos || share.tag == "." || share.tag == "..")
      return std::unexpected(IoError::from_errno(EINVAL));
    plan.mount_points.push_back("run/vzl/share/" + share.tag);
    plan.share_sources.push_back(share.directory);
    plan.share_targets.push_back("/run/vzl/share/" + share.tag);
  }
  plan.share_fds.assign(plan.share_sources.size(), -1);
  plan.share_links.assign(plan.share_sources.size(), {});

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(IoError::last());
  UniqueFd host_end(pair[0]), child_end(pair[1]);
  plan.report = child_end.get();
  timeval tv{kReportSeconds, 0};
  ::setsockopt(host_end.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(IoError::last());
  int pidfd = -1;
  const int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_PIDFD | SIGCHLD;
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, flags, &plan, &pidfd);
  int clone_error = errno;
  ::munmap(stack, kChildStack);  // the child runs on its own copy
  if (pid < 0) return step_failure(kPrivateMounts - 1, clone_error);  // "cannot start the moon"
  child_end.reset();

  Moon moon;
  moon.pid = pid;
  moon.pidfd.reset(pidfd);
  auto kill_and_reap = [&] {
    ::syscall(SYS_pidfd_send_signal, moon.pidfd.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(moon.pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
    }
  };
  bool ready = false;
  for (;;) {
    auto report = receive_report(host_end.get(), moon);
    if (!report) {
      kill_and_reap();
      return step_failure(kExec, report.error().code == EAGAIN ? ETIMEDOUT : report.error().code);
    }
    if (!*report) break;
    if ((*report)->step != kReady) {
      kill_and_reap();
      return step_failure((*report)->step, (*report)->error);
    }
    ready = true;
  }
  if (!ready) {  // ended before it said anything
    kill_and_reap();
    return step_failure(kExec - 100, ECHILD);
  }
  if (!moon.vsock) {
    kill_and_reap();
    return step_failure(kVsock, EPROTO);
  }
  if (setup.mac && !moon.tap) {
    kill_and_reap();
    return step_failure(kTap, EPROTO);
  }
  return moon;
}

std::string vsock_directory(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

MoonEnd describe_moon_end(int code, int status) {
  if (code == CLD_EXITED) return {false, "guest init exited with status " + std::to_string(status)};
  // A pid namespace's init is ended by SIGINT on power-off and SIGHUP on
  // reboot (reboot(2) inside the namespace): the guest stopped itself.
  if (status == SIGINT || status == SIGHUP) return {true, {}};
  return {false, "guest init was killed by signal " + std::to_string(status) + " (" +
                     common::signal_description(status) + ")"};
}

std::expected<std::optional<MoonEnd>, IoError> reap_moon(int pidfd) {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return std::unexpected(IoError::last());
  if (info.si_pid == 0) return std::nullopt;
  return describe_moon_end(info.si_code, info.si_status);
}

}  // namespace verdanook::vzl::process
