#include "vm-host/vzl/qemu/qemu_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace verdanook::vzl::qemu {

using common::IoError;
using common::UniqueFd;

namespace {

void reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<QemuChild, IoError> startQemu(const std::vector<std::string>& argv, const std::vector<int>& passed) {
  if (argv.empty()) return std::unexpected(IoError::own("no program to run"));
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // The exec's errno, if it fails; closed by a successful exec.
  int execFds[2];
  if (::pipe2(execFds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  UniqueFd execRead(execFds[0]), execWrite(execFds[1]);
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return std::unexpected(IoError::last());
  // Copies of the passed descriptors above every target number, so that
  // placing one at 3 + i never overwrites another still to be placed.
  const int firstFree = passedDescriptor(passed.size());
  std::vector<UniqueFd> copies;
  for (int fd : passed) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, firstFree + 3));
    if (!copy) return std::unexpected(IoError::last());
    copies.push_back(std::move(copy));
  }
  std::vector<int> copyNumbers;
  for (const auto& c : copies) copyNumbers.push_back(c.get());
  UniqueFd outCopy(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, firstFree + 3));
  UniqueFd nullCopy(::fcntl(devNull.get(), F_DUPFD_CLOEXEC, firstFree + 3));
  if (!outCopy || !nullCopy) return std::unexpected(IoError::last());
  const pid_t parent = ::getpid();
  const char* const program = args[0];

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::last());
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    if (::dup2(nullCopy.get(), 0) < 0 || ::dup2(outCopy.get(), 1) < 0 || ::dup2(outCopy.get(), 2) < 0) ::_exit(127);
    for (size_t i = 0; i < copyNumbers.size(); ++i) {
      if (::dup2(copyNumbers[i], passedDescriptor(i)) < 0) ::_exit(127);
    }
    // Nothing else of ours crosses the exec (the errno pipe stays until it).
    ::syscall(SYS_close_range, static_cast<unsigned>(firstFree), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execvp(program, args.data());
    const int code = errno;
    [[maybe_unused]] ssize_t n = ::write(execWrite.get(), &code, sizeof code);
    ::_exit(127);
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
