// What the process moon's tests share: whether this machine can run moons
// at all, the test moon's initramfs (built by scripts/make-test-initramfs
// into the build tree), reading its console, and the lines that start its
// guest agents.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/process/moon_confinement.h"
#include "vm-host/vzl/process/moon_ids.h"

namespace verdanook::vzl::process::test_moon {

inline std::string initramfs() { return verdanook::testing::binary_dir() + "/test-moon/initramfs.cpio"; }

// What the host's side of a moon needs, tried here: a tmpfs of its own with
// a device node in it, as the moon's /dev is made (root of a container's
// user namespace has neither). Why not, or nullopt.
inline std::optional<std::string> host_refuses_moons() {
  auto refused = [](const char* step) {
    return std::string("this process may not ") + step + " for a moon's /dev: " + common::os_error_text(errno);
  };
  common::UniqueFd context(::fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (!context || ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return refused("mount a tmpfs");
  common::UniqueFd dev(::fsmount(context.get(), FSMOUNT_CLOEXEC, 0));
  if (!dev) return refused("mount a tmpfs");
  if (::mknodat(dev.get(), "null", S_IFCHR | 0666, makedev(1, 3)) != 0) return refused("make a device node");
  return std::nullopt;
}

// What the kernel would refuse a moon, tried in a child of its own: the
// namespaces, then in the new pid namespace's first process its own /proc
// and /sys (a container that masks parts of the host's /proc refuses
// those). The refused step and its errno, or nullopt.
inline std::optional<std::string> kernel_refuses_moons() {
  enum Step : int { kNone, kNamespaces, kMounts, kProc, kSys };
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  common::UniqueFd report_read(pipe_fds[0]), report_write(pipe_fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    auto report = [&](int step) {
      const int words[2] = {step, errno};
      (void)!::write(report_write.get(), words, sizeof words);
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC |
                  CLONE_NEWCGROUP) != 0)
      report(kNamespaces);
    const pid_t init = ::fork();
    if (init < 0) report(kNamespaces);
    if (init == 0) {
      constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report(kMounts);
      if (::mount("proc", "/proc", "proc", kFlags, nullptr) != 0) report(kProc);
      if (::mount("sysfs", "/sys", "sysfs", kFlags | MS_RDONLY, nullptr) != 0) report(kSys);
      errno = 0;
      report(kNone);
    }
    int status = 0;
    (void)::waitpid(init, &status, 0);
    ::_exit(0);
  }
  report_write.reset();
  int words[2] = {kNone, 0};
  const ssize_t got = ::read(report_read.get(), words, sizeof words);
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof words) || words[0] == kNone) return std::nullopt;
  const char* what = words[0] == kNamespaces ? "namespaces"
                     : words[0] == kMounts   ? "private mounts"
                     : words[0] == kProc     ? "own /proc"
                                             : "own /sys";
  return std::string("the kernel refuses a moon's ") + what + ": " + common::os_error_text(words[1]);
}

// Whether one line of an id map (/proc/<pid>/uid_map: "inside outside
// count") holds the ids `first` to `first + count - 1` of its own namespace.
inline bool ids_mapped(const std::string& map, uint32_t first, uint32_t count) {
  std::istringstream lines(map);
  uint64_t inside = 0, outside = 0, length = 0;
  while (lines >> inside >> outside >> length) {
    if (inside <= first && first + uint64_t{count} <= inside + length) return true;
  }
  return false;
}

// Why process moons cannot run on this machine, or nullopt: they need root,
// the host ids their users are (a container's user namespace may not have
// them), what host_refuses_moons and kernel_refuses_moons try, and
// /dev/net/tun for the moon's eth0. Where all of that is there, a moon that
// does not start is a fault.
inline std::optional<std::string> moons_unavailable() {
  if (!verdanook::testing::is_root()) return "process moons need root";
  static const std::optional<std::string> machine = []() -> std::optional<std::string> {
    // The first range a moon would lease here.
    const auto text = [](const char* path) {
      return verdanook::testing::exists(path) ? verdanook::testing::read_file(path) : std::string();
    };
    const std::vector<MoonIds> ranges = moon_id_ranges(text("/etc/subuid"), text("/etc/subgid"));
    const MoonIds ids = ranges.empty() ? MoonIds{} : ranges.front();
    if (!ids_mapped(verdanook::testing::read_file("/proc/self/uid_map"), ids.uid, kMoonIdCount) ||
        !ids_mapped(verdanook::testing::read_file("/proc/self/gid_map"), ids.gid, kMoonIdCount))
      return "this user namespace lacks the ids of a moon's users (" + std::to_string(kMoonIdCount) + " from " +
             std::to_string(ids.uid) + ")";
    if (auto refused = host_refuses_moons()) return refused;
    if (auto refused = kernel_refuses_moons()) return refused;
    common::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun) return "no /dev/net/tun for a moon's eth0: " + common::os_error_text(errno);
    return std::nullopt;
  }();
  return machine;
}

// Why this machine gives no loop device for a moon's disk, or nullopt: no
// /dev/loop-control (a container), or no node for the free device it names.
inline std::optional<std::string> loop_devices_unavailable() {
  common::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) return "no loop devices here: /dev/loop-control: " + common::os_error_text(errno);
  const int free = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
  if (free < 0) return "no free loop device here: " + common::os_error_text(errno);
  const std::string path = "/dev/loop" + std::to_string(free);
  common::UniqueFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!device) return "no loop devices here: " + path + ": " + common::os_error_text(errno);
  return std::nullopt;
}

// Starts the sandbox supervisor, waits (bounded) for its socket, then the
// guest agent bridging port 5000 to it; prints "agents=up".
inline constexpr std::string_view kStartAgents =
    "verdanook-sandbox & i=0; while [ ! -S /run/verdanook/sandbox.sock ] && [ $i -lt 600 ]; do sleep 0.05; "
    "i=$((i+1)); done; verdanook-zuzi-uds --socket /run/verdanook/sandbox.sock & echo agents=up";

// The supervisor's answer to "status" before any start.
inline constexpr std::string_view kIdleStatus = "{\"diagnostic\":\"\",\"running\":false}\n";

// What half_closed_exchange answers when the peer closed before taking the
// request.
inline constexpr std::string_view kSendFailed = "(send failed)";

// Sends `request` on the stream `fd`, half-closes it and returns the whole
// answer (the request/answer of a control client, as a host client does).
inline std::string half_closed_exchange(int fd, std::string_view request) {
  size_t at = 0;
  while (at < request.size()) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return std::string(kSendFailed);
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

// In a forked child of the host's root: becomes a process of the moon whose
// init is `init`, as the moon's root with what the moon's root keeps (its
// capabilities in the moon's user namespace but kDroppedCapabilities, no
// new privileges, the moon's filter): its user namespace, and with
// `mounts` its mount namespace too. 0, or the errno of the step that
// failed.
inline int become_moon_root(pid_t init, bool mounts) {
  // Both opened first: in the moon's mount namespace /proc is the moon's.
  const std::string ns = "/proc/" + std::to_string(init) + "/ns/";
  const int mnt = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  const int user = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
  if (mnt < 0 || user < 0) return errno;
  if ((mounts && ::setns(mnt, CLONE_NEWNS) != 0) || ::setns(user, CLONE_NEWUSER) != 0) return errno;
  ::close(mnt);
  ::close(user);
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 0, 0, 0) != 0 ||
      ::syscall(SYS_setresuid, 0, 0, 0) != 0)
    return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return errno;
  for (int cap : kDroppedCapabilities) {
    caps[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    caps[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
    caps[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
  }
  if (::syscall(SYS_capset, &header, caps) != 0) return errno;
  // As after the exec that started the moon's own processes.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
  return confine_moon(moon_filter());
}

// Console output read from `fd` and kept.
class Console {
 public:
  explicit Console(int fd = -1) : fd_(fd) {}
  void attach(int fd) { fd_ = fd; }

  // Everything seen, once it holds `needle` or `limit` has run out.
  const std::string& read_until(std::string_view needle,
                                std::chrono::steady_clock::duration limit = verdanook::testing::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }
  bool saw(std::string_view needle, std::chrono::steady_clock::duration limit = verdanook::testing::kPatience) {
    return read_until(needle, limit).find(needle) != std::string::npos;
  }
  const std::string& seen() const { return seen_; }
  void clear() { seen_.clear(); }

 private:
  int fd_;
  std::string seen_;
};

}  // namespace verdanook::vzl::process::test_moon
