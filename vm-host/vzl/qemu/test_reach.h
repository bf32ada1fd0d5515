// What a guest that escaped into its QEMU could do to another process,
// tried from outside: a process that takes the identity a QEMU runs as
// (its uid, gid and groups, no capability, no_new_privs) reaches for a
// target's memory, descriptors and signals. And what a process sees of
// the file system. Test code only; taking another identity needs root.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_read.h"

namespace verdanook::vzl::qemu::test_reach {

// How each reach ended: 0 when it worked, else its errno.
struct Reach {
  int memory = 0;      // opening /proc/<target>/mem for reading
  int descriptor = 0;  // pidfd_open, then pidfd_getfd of one of its descriptors
  int signal = 0;      // kill(target, 0): the same check as any signal
};

struct Ids {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The words after "<key>:" in /proc/<pid>/status.
inline std::vector<std::string> status_words(pid_t pid, const std::string& key) {
  const std::string status =
      common::read_regular_file("/proc/" + std::to_string(pid) + "/status", 1 << 16).value_or("");
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key + ":")) continue;
    std::istringstream words(line.substr(key.size() + 1));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  return {};
}

// Whom `pid` runs as (its effective ids), nullopt once it is gone.
inline std::optional<Ids> ids_of(pid_t pid) {
  const auto uid = status_words(pid, "Uid"), gid = status_words(pid, "Gid");
  if (uid.size() < 2 || gid.size() < 2) return std::nullopt;
  Ids ids{static_cast<uid_t>(std::stoul(uid[1])), static_cast<gid_t>(std::stoul(gid[1])), {}};
  for (const auto& g : status_words(pid, "Groups")) ids.groups.push_back(static_cast<gid_t>(std::stoul(g)));
  return ids;
}

// From a child that becomes `as`: `target`'s memory, its descriptor `fd`
// and a signal to it.
inline Reach reach(const Ids& as, pid_t target, int fd) {
  int results[2];
  if (::pipe2(results, O_CLOEXEC) != 0) return {-1, -1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    Reach r;
    if (::syscall(SYS_setgroups, as.groups.size(), as.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, as.gid, as.gid, as.gid) != 0 ||
        ::syscall(SYS_setresuid, as.uid, as.uid, as.uid) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
      ::_exit(1);
    const std::string mem = "/proc/" + std::to_string(target) + "/mem";
    const int m = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    r.memory = m < 0 ? errno : 0;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, target, 0));
    const int taken = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    r.descriptor = taken < 0 ? errno : 0;
    r.signal = ::kill(target, 0) == 0 ? 0 : errno;
    (void)!::write(results[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(results[1]);
  Reach r{-1, -1, -1};
  if (child > 0 && ::read(results[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {-1, -1, -1};
  ::close(results[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return r;
}

struct Mount {
  std::string point;    // where it is, in the process's own view
  std::string options;  // the mount's own options ("ro,nosuid,...")
  std::string type;
};

// The mounts `pid` sees, from its /proc/<pid>/mountinfo.
inline std::vector<Mount> mounts_of(pid_t pid) {
  const std::string info =
      common::read_regular_file("/proc/" + std::to_string(pid) + "/mountinfo", 1 << 20).value_or("");
  std::vector<Mount> out;
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    // "id parent major:minor root point options ... - type source ..."
    std::istringstream words(line);
    std::string id, parent, numbers, root;
    Mount m;
    words >> id >> parent >> numbers >> root >> m.point >> m.options;
    const size_t dash = line.find(" - ");
    if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> m.type;
    out.push_back(std::move(m));
  }
  return out;
}

// What a confined QEMU's jail shows it (qemu_jail.h): its mounts are its
// root and these, or beneath them.
inline const std::vector<std::string> kJailView = {"/usr",      "/etc/ld.so.cache", "/proc",        "/dev/null",
                                                   "/dev/zero", "/dev/random",      "/dev/urandom", "/dev/kvm"};

// The mount points `pid` sees besides its root that are neither one of
// `allowed` nor beneath one.
inline std::vector<std::string> mounts_beyond(pid_t pid, const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const Mount& m : mounts_of(pid)) {
    bool seen = m.point == "/";
    for (const std::string& a : allowed) seen = seen || m.point == a || m.point.starts_with(a + "/");
    if (!seen) out.push_back(m.point);
  }
  return out;
}

// Whether `pid` has a namespace of `kind` ("mnt", "pid", ...) other than ours.
inline bool own_namespace(pid_t pid, const std::string& kind) {
  char theirs[64] = {}, ours[64] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
  return ::readlink(path.c_str(), theirs, sizeof theirs - 1) > 0 &&
         ::readlink(("/proc/self/ns/" + kind).c_str(), ours, sizeof ours - 1) > 0 && std::string(theirs) != ours;
}

}  // namespace verdanook::vzl::qemu::test_reach
