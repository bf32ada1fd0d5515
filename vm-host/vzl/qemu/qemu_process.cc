#include "vm-host/vzl/qemu/qemu_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/file_read.h"
#include "vm-host/vzl/qemu/qemu_jail.h"

namespace verdanook::vzl::qemu {

using common::IoError;
using common::UniqueFd;

namespace {

// Where a program is looked for when PATH is unset.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// A confined QEMU's own namespaces (its mount namespace is its jail's).
constexpr unsigned long kQemuNamespaces =
    CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWCGROUP;

void reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

bool mayRead(const struct stat& st, const QemuIdentity& identity) {
  if (st.st_uid == identity.uid) return (st.st_mode & S_IRUSR) != 0;
  const bool member = st.st_gid == identity.gid ||
                      std::find(identity.groups.begin(), identity.groups.end(), st.st_gid) != identity.groups.end();
  return (st.st_mode & (member ? S_IRGRP : S_IROTH)) != 0;
}

// Reports `code` on the errno pipe and ends the child.
[[noreturn]] void failChild(int pipe, int code) {
  [[maybe_unused]] ssize_t n = ::write(pipe, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

std::optional<QemuIdentity> qemuIdentity(const process::MoonIds& ids, bool kvm) {
  if (::geteuid() != 0) return std::nullopt;
  QemuIdentity identity{ids.uid, ids.gid, {}};
  struct stat device{};
  // Root's group would open far more than the device.
  if (kvm && ::stat(std::string(kKvmDevice).c_str(), &device) == 0 && S_ISCHR(device.st_mode) &&
      (device.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && device.st_gid != 0)
    identity.groups.push_back(device.st_gid);
  return identity;
}

std::expected<std::string, IoError> findProgram(std::string_view name) {
  if (name.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* variable = std::getenv("PATH");
  std::string_view path = variable != nullptr && variable[0] != '\0' ? variable : kDefaultPath;
  while (!path.empty()) {
    const size_t colon = path.find(':');
    const std::string_view directory = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // A relative entry would name a program by our working directory.
    if (!directory.starts_with('/')) continue;
    std::string candidate = std::string(directory) + "/" + std::string(name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::unexpected(IoError::from_errno(ENOENT));
}

std::expected<UniqueFd, IoError> readableFor(const std::optional<QemuIdentity>& identity, UniqueFd artifact) {
  if (!identity) return artifact;
  struct stat st{};
  if (::fstat(artifact.get(), &st) != 0) return std::unexpected(IoError::last());
  // QEMU says itself what is wrong with anything but a regular file.
  if (!S_ISREG(st.st_mode) || mayRead(st, *identity)) return artifact;
  if (static_cast<uint64_t>(st.st_size) > kArtifactCopyLimit)
    return std::unexpected(
        IoError::own(std::string(common::kFileTooLarge) + std::to_string(kArtifactCopyLimit) + " bytes"));
  UniqueFd copy(::memfd_create("vzl-artifact", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return std::unexpected(IoError::last());
  off_t offset = 0;
  while (offset < st.st_size) {
    const ssize_t n = ::sendfile(copy.get(), artifact.get(), &offset, static_cast<size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) break;  // the file shrank under us: QEMU gets what there was
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(IoError::last());
  return copy;
}

std::expected<QemuChild, IoError> startQemu(const QemuCommand& command) {
  if (command.argv.empty() || command.program.empty()) return std::unexpected(IoError::own("no program to run"));
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const auto& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* noEnvironment[] = {nullptr};
  const char* const program = command.program.c_str();
  const QemuIdentity* identity = command.identity ? &*command.identity : nullptr;
  const gid_t* groups = identity != nullptr ? identity->groups.data() : nullptr;
  const size_t groupCount = identity != nullptr ? identity->groups.size() : 0;
  std::optional<QemuJail> jail;
  if (identity != nullptr) {
    std::vector<std::string> view = command.view;
    view.push_back(command.program);
    auto prepared = QemuJail::prepare(view, command.kvm);
    if (!prepared) return std::unexpected(prepared.error());
    jail = std::move(*prepared);
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // The errno of a failed identity change or exec; closed by a successful exec.
  int execFds[2];
  if (::pipe2(execFds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  UniqueFd execRead(execFds[0]), execWrite(execFds[1]);
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return std::unexpected(IoError::last());
  // Copies of the passed descriptors above every target number, so that
  // placing one at 3 + i never overwrites another still to be placed.
  const int firstFree = passedDescriptor(command.passed.size());
  std::vector<UniqueFd> copies;
  for (int fd : command.passed) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, firstFree + 3));
    if (!copy) return std::unexpected(IoError::last());
    copies.push_back(std::move(copy));
  }
  std::vector<int> copyNumbers;
  for (const auto& c : copies) copyNumbers.push_back(c.get());
  UniqueFd outCopy(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, firstFree + 3));
  UniqueFd nullCopy(::fcntl(devNull.get(), F_DUPFD_CLOEXEC, firstFree + 3));
  if (!outCopy || !nullCopy) return std::unexpected(IoError::last());

  // Like fork(2), into new namespaces when confined: the child runs on a
  // copy of this stack.
  const unsigned long namespaces = jail ? kQemuNamespaces : 0;
  const pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, namespaces | SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (pid < 0) return std::unexpected(IoError::last());
  if (pid == 0) {
    if (jail) {
      if (const int error = jail->enter(); error != 0) failChild(execWrite.get(), error);
    }
    // Raw calls: in the forked child only this thread exists, and the libc
    // wrappers would try to reach the parent's other threads.
    if (identity != nullptr) {
      if (::syscall(SYS_setgroups, groupCount, groups) != 0) failChild(execWrite.get(), errno);
      if (::syscall(SYS_setresgid, identity->gid, identity->gid, identity->gid) != 0) failChild(execWrite.get(), errno);
      if (::syscall(SYS_setresuid, identity->uid, identity->uid, identity->uid) != 0) failChild(execWrite.get(), errno);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failChild(execWrite.get(), errno);
    // After the identity change, which clears the parent-death signal.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent ended before the line above: our errno pipe has no reader
    // (in our own pid namespace, getppid() says nothing).
    pollfd parentGone{execWrite.get(), POLLOUT, 0};
    if (::poll(&parentGone, 1, 0) == 1 && (parentGone.revents & POLLERR) != 0) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    if (::dup2(nullCopy.get(), 0) < 0 || ::dup2(outCopy.get(), 1) < 0 || ::dup2(outCopy.get(), 2) < 0)
      failChild(execWrite.get(), errno);
    for (size_t i = 0; i < copyNumbers.size(); ++i) {
      if (::dup2(copyNumbers[i], passedDescriptor(i)) < 0) failChild(execWrite.get(), errno);
    }
    // Nothing else of ours crosses the exec (the errno pipe stays until it).
    ::syscall(SYS_close_range, static_cast<unsigned>(firstFree), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execve(program, args.data(), noEnvironment);
    failChild(execWrite.get(), errno);
  }
  execWrite.reset();
  int code = 0;
  ssize_t got;
  while ((got = ::read(execRead.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    reap(pid);
    return std::unexpected(IoError::from_errno(code));
  }

  QemuChild child;
  child.pid = pid;
  child.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child.pidfd) {
    IoError e = IoError::last();
    ::kill(pid, SIGKILL);
    reap(pid);
    return std::unexpected(e);
  }
  const int flags = ::fcntl(readEnd.get(), F_GETFL);
  ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);
  child.output = std::move(readEnd);
  return child;
}

}  // namespace verdanook::vzl::qemu
