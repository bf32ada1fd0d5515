#include "vm-host/vzl/process/moon.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "vm-host/vzl/process/moon_confinement.h"
#include "vm-host/vzl/process/moon_mounts.h"
#include "vm-host/vzl/process/unpack.h"

namespace verdanook::vzl::process {
namespace {

using common::IoError;
using common::UniqueFd;

constexpr size_t kChildStack = 1 << 20;
constexpr int kReportSeconds = 60;  // a moon root is built in well under a second

// What the child reports: a step that failed and its errno, or success.
// The host's own steps report the same way.
enum Step : int {
  kReady = 0,
  kStart,
  kStage,
  kOwnUser,
  kDeathSignal,
  kIdMap,
  kBecomeRoot,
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
  kVsock,
  kShare,
  kOldRoot,
  kTerminal,
  kLimits,
  kConfine,
  kExec,
};

const char* step_text(int step) {
  switch (step) {
    case kStage: return "stage the moon's mounts";
    case kOwnUser: return "become the moon's own user";
    case kDeathSignal: return "tie the moon to its host";
    case kIdMap: return "map the moon's users";
    case kBecomeRoot: return "become the moon's root";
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
    case kVsock: return "attach the moon's virtual sockets";
    case kShare: return "attach a shared directory";
    case kOldRoot: return "leave the host's root";
    case kTerminal: return "make the console the moon's terminal";
    case kLimits: return "set the moon's limits";
    case kConfine: return "confine the moon";
    case kExec: return "run the moon's /init";
    default: return "start the moon";
  }
}

struct Report {
  int step = kReady;
  int error = 0;
};

// Everything the launcher and the child need, prepared by the host:
// strings are built, lists laid out and mounts detached before the fork,
// so neither allocates nor looks up a host path of the moon's choosing.
struct Plan {
  const MoonSetup* setup = nullptr;
  std::string command_line;                // as /proc/cmdline shows it
  std::vector<std::string> mount_points;   // relative to the root
  std::vector<std::string> share_targets;  // /run/vzl/share/<tag>
  std::vector<int> share_trees;            // the shares: detached, then staged copies
  std::vector<std::string> share_stages;   // where the launcher stages each share
  int dev_tree = -1;                       // the moon's /dev (moon_mounts.h), likewise
  int console_tree = -1;                   // the console's pty, detached
  const std::vector<sock_filter>* filter = nullptr;
  int report = -1;                         // the child's end of the report pair
  pid_t host = -1;                         // the VM host's pid
  void* stack = nullptr;                   // the child's stack, kChildStack bytes
};

constexpr char kOld[] = ".old";
// Where the launcher stages what the VM host mounted for the moon, in a
// mount namespace of its own: a copy of it becomes the moon's, and a copy
// into a namespace of a less privileged user namespace has its mount
// flags locked (the moon cannot clear nosuid, nodev or noexec).
constexpr char kStageMountPoint[] = "/tmp";
constexpr char kStagedDev[] = "/tmp/dev";
// The root's mount point in the moon's own mount namespace: a directory
// every system has. What the host keeps beneath it stays visible to the
// host; in the moon's namespace it is hidden until the pivot leaves it.
constexpr char kRootMountPoint[] = "/tmp";
// The command line file's name in the root, until /proc/cmdline holds it.
constexpr char kCommandLineName[] = ".vzl-cmdline";
constexpr char kVsockDirectory[] = "/run/vzl/vsock";
// What the host sends once the moon's ids are mapped and eth0 is made.
constexpr char kGo = 'g';

constexpr unsigned long kReadOnlyBind = MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;

// eth0 in the calling thread's network namespace; the descriptor, or -1.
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

// eth0 inside the network namespace of process `pid`, made by a thread of
// ours that enters it: the moon cannot open the host's /dev/net/tun, and a
// TAP belongs to the namespace it was opened in.
std::expected<UniqueFd, IoError> make_tap_in(pid_t pid, const std::array<uint8_t, 6>& mac) {
  UniqueFd ns(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) return std::unexpected(IoError::last());
  int tap = -1, error = 0;
  try {
    std::thread([&] {
      if (::setns(ns.get(), CLONE_NEWNET) != 0 || (tap = make_tap(mac)) < 0) error = errno;
    }).join();
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  if (tap < 0) return std::unexpected(IoError::from_errno(error ? error : EIO));
  return UniqueFd(tap);
}

// The moon's ids 0..kMoonIdCount-1 as the host's range of `ids`.
std::expected<void, IoError> map_ids(pid_t pid, const MoonIds& ids) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  for (auto [file, base] : {std::pair{"uid_map", ids.uid}, std::pair{"gid_map", ids.gid}}) {
    const std::string line = "0 " + std::to_string(base) + " " + std::to_string(kMoonIdCount) + "\n";
    UniqueFd fd(::open((proc + file).c_str(), O_WRONLY | O_CLOEXEC));
    // The kernel takes a map in one write or not at all.
    if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return std::unexpected(IoError::last());
  }
  return {};
}

// A ready report carries the moon's virtual-socket directory.
void send_report(int sock, int step, int error, int fd = -1) {
  Report r{step, error};
  iovec iov{&r, sizeof r};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void fail(const Plan& plan, int step) {
  send_report(plan.report, step, errno ? errno : EIO);
  ::_exit(127);
}

// Waits for the host's go; false when the host went away first.
bool await_go(int sock) {
  char go = 0;
  ssize_t n;
  while ((n = ::recv(sock, &go, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 1 && go == kGo;
}

// Whether the host's end of the report pair has closed (the host ended).
bool host_gone(int sock) {
  pollfd p{sock, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool move_tree(int tree, const char* target) {
  return ::move_mount(tree, "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH) == 0;
}

// A staged mount's copy for the child; -1 with errno.
int clone_staged(const char* path) {
  return static_cast<int>(::open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
}

// The moon's first process, up to the exec of /init.
int child_main(void* arg) {
  // The child's own copy of the plan (no CLONE_VM): it may write to it.
  Plan& plan = *static_cast<Plan*>(arg);
  const MoonSetup& s = *plan.setup;
  errno = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan, kDeathSignal);
  if (!await_go(plan.report)) ::_exit(127);
  // Raw system calls: glibc's set*id would signal the parent's threads,
  // which this copy of its memory still lists.
  if (::syscall(SYS_setresgid, 0, 0, 0) != 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
      ::syscall(SYS_setresuid, 0, 0, 0) != 0)
    fail(plan, kBecomeRoot);
  // New ids clear the death signal: set it again, then see that the host
  // did not end in between.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan, kDeathSignal);
  if (host_gone(plan.report)) ::_exit(127);
  // Through the host's /proc still in view: the moon's own is read-only.
  if (int error = set_moon_user_limits(); error != 0) {
    errno = error;
    fail(plan, kLimits);
  }
  // The archive's modes hold exactly (unpack.h).
  ::umask(0);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(plan, kPrivateMounts);
  // Copies keep the locks of what they copy; the root covers the stage.
  if ((plan.dev_tree = clone_staged(kStagedDev)) < 0) fail(plan, kDev);
  for (size_t i = 0; i < plan.share_trees.size(); ++i)
    if ((plan.share_trees[i] = clone_staged(plan.share_stages[i].c_str())) < 0) fail(plan, kShare);
  if (::mount("moon", kRootMountPoint, "tmpfs", 0, "mode=0755") != 0) fail(plan, kRootMount);
  int rootfd = ::open(kRootMountPoint, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) fail(plan, kRootOpen);
  for (const InitramfsEntry& e : s.root)
    if (!unpack_entry(rootfd, e)) fail(plan, kRootEntry);
  for (const std::string& point : plan.mount_points)
    if (!make_dirs_beneath(rootfd, point)) fail(plan, kMountPoint);
  {
    ::unlinkat(rootfd, kCommandLineName, 0);
    int fd = ::openat(rootfd, kCommandLineName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0 || !write_whole(fd, plan.command_line)) fail(plan, kCommandLine);
    ::close(fd);
  }

  if (::chdir(kRootMountPoint) != 0 || ::syscall(SYS_pivot_root, ".", kOld) != 0 || ::chdir("/") != 0)
    fail(plan, kPivot);
  // The kernel lets a user namespace mount proc and sysfs only while the
  // host's are in view, so both come before the old root goes.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
      ::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount(nullptr, "/proc/sys", nullptr, kReadOnlyBind, nullptr) != 0)
    fail(plan, kProc);
  if (::mount(kCommandLineName, "/proc/cmdline", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, "/proc/cmdline", nullptr, kReadOnlyBind, nullptr) != 0 || ::unlink(kCommandLineName) != 0)
    fail(plan, kCommandLine);
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0) fail(plan, kSys);

  if (!move_tree(plan.dev_tree, "/dev") ||
      ::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0 ||
      ::mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=01777") != 0)
    fail(plan, kDev);
  if (!move_tree(plan.console_tree, "/dev/console")) fail(plan, kConsole);
  int vsock = ::open(kVsockDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (vsock < 0 || ::fchmod(vsock, 0700) != 0) fail(plan, kVsock);
  for (size_t i = 0; i < plan.share_trees.size(); ++i)
    if (!move_tree(plan.share_trees[i], plan.share_targets[i].c_str())) fail(plan, kShare);
  if (::umount2("/.old", MNT_DETACH) != 0 || ::rmdir("/.old") != 0) fail(plan, kOldRoot);

  ::umask(022);
  if (::setsid() < 0 || ::ioctl(s.console, TIOCSCTTY, 0) != 0 || ::dup2(s.console, 0) < 0 || ::dup2(s.console, 1) < 0 ||
      ::dup2(s.console, 2) < 0)
    fail(plan, kTerminal);
  if (s.console > 2) ::close(s.console);
  // Every host descriptor the moon has no business with goes at the exec.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);

  if (int error = confine_moon(*plan.filter); error != 0) {
    errno = error;
    fail(plan, kConfine);
  }
  send_report(plan.report, kReady, 0, vsock);
  ::close(vsock);
  char init[] = "/init";
  char* argv[] = {init, nullptr};
  char home[] = "HOME=/", term[] = "TERM=linux";
  char* envp[] = {home, term, nullptr};
  ::execve("/init", argv, envp);
  fail(plan, kExec);
}

constexpr int kMoonNamespaces =
    CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWCGROUP;

// Keeps CAP_SYS_ADMIN alone over a change of ids away from root: with it a
// host that lets only the privileged make user namespaces lets us too.
bool keep_only_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective = CAP_TO_MASK(CAP_SYS_ADMIN);
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].permitted = CAP_TO_MASK(CAP_SYS_ADMIN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The moon's launcher, a child of the host that ends once the moon's first
// process exists: it stages the host's mounts for the moon in a mount
// namespace of its own, takes the moon root's host user with the moon's
// process limit, and makes the moon's namespaces as that user, so the host
// charges the moon's per-user quotas to it and never to root. The first
// process is the host's child (CLONE_PARENT); its pid goes into `pid_pipe`.
[[noreturn]] void launcher_main(Plan& plan, int pid_pipe) {
  const MoonIds& ids = plan.setup->ids;
  errno = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan, kDeathSignal);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("vzl-stage", kStageMountPoint, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k") != 0)
    fail(plan, kStage);
  if (::mkdir(kStagedDev, 0755) != 0 || !move_tree(plan.dev_tree, kStagedDev)) fail(plan, kDev);
  for (size_t i = 0; i < plan.share_trees.size(); ++i) {
    const char* stage = plan.share_stages[i].c_str();
    if (::mkdir(stage, 0755) != 0 || !move_tree(plan.share_trees[i], stage)) fail(plan, kShare);
  }
  const rlimit processes{kMoonProcessLimit, kMoonProcessLimit};
  // Raw calls, as in the child.
  if (::setrlimit(RLIMIT_NPROC, &processes) != 0 || ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, ids.gid, ids.gid, ids.gid) != 0 ||
      ::syscall(SYS_setresuid, ids.uid, ids.uid, ids.uid) != 0 || !keep_only_admin())
    fail(plan, kOwnUser);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan, kDeathSignal);
  if (::getppid() != plan.host) ::_exit(127);
  const pid_t pid = ::clone(child_main, static_cast<char*>(plan.stack) + kChildStack,
                            CLONE_PARENT | kMoonNamespaces | SIGCHLD, &plan);
  if (pid < 0) fail(plan, kStart);
  [[maybe_unused]] ssize_t n = ::write(pid_pipe, &pid, sizeof pid);
  ::_exit(0);
}

std::unexpected<IoError> step_failure(int step, int error) {
  return std::unexpected(IoError::own(std::string("cannot ") + step_text(step) + ": " + common::os_error_text(error)));
}

std::unexpected<IoError> step_failure(int step, const IoError& error) {
  return step_failure(step, error.code ? error.code : EIO);
}

// One report from the child (with the directory of a ready report, into
// `moon`); nullopt at the end of the stream, which after a ready report
// means /init runs (the child's end closes at the exec).
std::expected<std::optional<Report>, IoError> receive_report(int sock, Moon& moon) {
  Report r;
  iovec iov{&r, sizeof r};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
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
  plan.mount_points = {"proc", "sys", "dev", "run/vzl/vsock", kOld};
  for (const MoonShare& share : setup.shares) {
    if (share.tag.empty() || share.tag.find('/') != std::string::npos || share.tag == "." || share.tag == "..")
      return std::unexpected(IoError::from_errno(EINVAL));
    plan.mount_points.push_back("run/vzl/share/" + share.tag);
    plan.share_targets.push_back("/run/vzl/share/" + share.tag);
    plan.share_stages.push_back(std::string(kStageMountPoint) + "/share" + std::to_string(plan.share_stages.size()));
  }

  // From outside: the moon's /dev, its console and its shares.
  auto dev = make_moon_dev(setup.ids, setup.disk);
  if (!dev) return step_failure(kDev, dev.error());
  plan.dev_tree = dev->get();
  // The console is the moon's own terminal: its root may reopen it.
  if (::fchown(setup.console, setup.ids.uid, setup.ids.gid) != 0) return step_failure(kConsole, errno);
  auto console = detach_tree(setup.console, "", 0);
  if (!console) return step_failure(kConsole, console.error());
  plan.console_tree = console->get();
  std::vector<UniqueFd> shares;
  for (const MoonShare& share : setup.shares) {
    auto tree = detach_tree(AT_FDCWD, share.directory.c_str(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    if (!tree) return step_failure(kShare, tree.error());
    plan.share_trees.push_back(tree->get());
    shares.push_back(std::move(*tree));
  }
  const std::vector<sock_filter> filter = moon_filter();
  plan.filter = &filter;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(IoError::last());
  UniqueFd host_end(pair[0]), child_end(pair[1]);
  plan.report = child_end.get();
  timeval tv{kReportSeconds, 0};
  ::setsockopt(host_end.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  UniqueFd pid_read(pid_pipe[0]), pid_write(pid_pipe[1]);
  plan.host = ::getpid();
  plan.stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (plan.stack == MAP_FAILED) return std::unexpected(IoError::last());
  const pid_t launcher = ::fork();
  if (launcher == 0) launcher_main(plan, pid_write.get());
  const int fork_error = errno;
  ::munmap(plan.stack, kChildStack);  // the launcher has its own copy
  if (launcher < 0) return step_failure(kStart, fork_error);
  child_end.reset();
  pid_write.reset();
  pid_t pid = -1;
  ssize_t got;
  while ((got = ::read(pid_read.get(), &pid, sizeof pid)) < 0 && errno == EINTR) {
  }
  int launcher_status = 0;
  while (::waitpid(launcher, &launcher_status, 0) < 0 && errno == EINTR) {
  }

  Moon moon;
  if (got != static_cast<ssize_t>(sizeof pid)) {
    // The launcher said why, unless something killed it.
    auto report = receive_report(host_end.get(), moon);
    if (report && *report && (*report)->step != kReady) return step_failure((*report)->step, (*report)->error);
    return step_failure(kStart, ECHILD);
  }
  moon.pid = pid;
  moon.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!moon.pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);  // our child, not yet reaped
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return step_failure(kStart, error);
  }
  auto kill_and_reap = [&] {
    ::syscall(SYS_pidfd_send_signal, moon.pidfd.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(moon.pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
    }
  };
  if (auto mapped = map_ids(pid, setup.ids); !mapped) {
    kill_and_reap();
    return step_failure(kIdMap, mapped.error());
  }
  if (setup.mac) {
    auto tap = make_tap_in(pid, *setup.mac);
    if (!tap) {
      kill_and_reap();
      return step_failure(kTap, tap.error());
    }
    moon.tap = std::move(*tap);
  }
  const char go = kGo;
  if (::send(host_end.get(), &go, 1, MSG_NOSIGNAL) != 1) {
    const int error = errno;
    kill_and_reap();
    return step_failure(kStart, error);
  }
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
    return step_failure(kStart, ECHILD);
  }
  if (!moon.vsock) {
    kill_and_reap();
    return step_failure(kVsock, EPROTO);
  }
  return moon;
}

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
