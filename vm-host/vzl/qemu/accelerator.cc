/*
 * Picks KVM or TCG for QEMU: a verdict kept for this boot is used when it reads back, else a probe
 * decides and its verdict is written for next time. The probe starts QEMU with the kernel and one
 * end of a socket pair as its serial console. It then polls that socket and QEMU's own output
 * until the kernel's first line shows, the console ends or the deadline passes, and afterwards
 * kills QEMU's process group and reaps it through its pidfd.
 */
#include "vm-host/vzl/qemu/accelerator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/random.h"
#include "common/unique_fd.h"

namespace verdanook::vzl::qemu {

using common::IoError;
using common::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// The probe's wait wakes at least this often to look at its deadline.
constexpr std::chrono::milliseconds kProbeWake{1000};
// A boot id is a UUID's 36 characters.
constexpr size_t kBootIdLimit = 64;

// Names descriptor `fd` as a path, which QEMU opens in its own process.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Reads what `fd` has now and drops it; false at its end or on an error.
bool drop(int fd) {
  char buffer[4096];
  auto n = common::read_some(fd, buffer, sizeof buffer);
  // Bytes read, or EAGAIN with nothing there now, keep the output open; zero bytes (its end) or
  // another error give false.
  return (n && *n > 0) || (!n && n.error().code == EAGAIN);
}

// The boot's id with trailing newlines removed, or nullopt when it is unreadable, empty, or holds
// anything but hex digits and dashes, since it goes into the verdict line.
std::optional<std::string> bootId() {
  auto text = common::read_regular_file(kBootIdPath, kBootIdLimit);
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  const bool plain = std::all_of(text->begin(), text->end(),
                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
  if (text->empty() || !plain) return std::nullopt;
  return std::move(*text);
}

// `path` as a folder of ours alone, made when missing.
bool privateFolder(const std::string& path) {
  // An existing name passes mkdir, so lstat then checks it is a real folder, not a link, owned by
  // us and writable by no group or others.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<std::optional<Accelerator>> acceleratorOverride(const char* value) {
  // Unset or empty means probe; any other value must equal an accelerator's name exactly, so "KVM"
  // or "kvm " is an error.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  for (Accelerator a : {Accelerator::kvm, Accelerator::tcg}) {
    if (acceleratorName(a) == value) return a;
  }
  return std::unexpected(Error(std::string(kAcceleratorVariable) + " is \"" + value + "\"; it takes kvm or tcg"));
}

std::vector<std::string> probeArguments(int kernel, int console) {
  std::vector<std::string> argv = sandboxArguments();
  for (auto& a : acceleratorArguments(Accelerator::kvm)) argv.push_back(std::move(a));
  argv.insert(argv.end(),
              {"-nodefaults", "-no-user-config", "-nographic", "-no-reboot", "-machine", std::string(kMachineType),
               "-m", std::to_string(kProbeMemoryMiB) + "M", "-kernel", fdPath(kernel),
                           // The early console speaks before any driver loads.
               "-append", "earlyprintk=ttyS0 console=ttyS0 panic=-1", "-chardev",
               "socket,id=probe,fd=" + std::to_string(console), "-serial", "chardev:probe"});
  return argv;
}

Accelerator probeKvm(const KvmProbe& probe) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Accelerator::tcg;
  UniqueFd ours(pair[0]), theirs(pair[1]);
  QemuCommand command{probe.program, {std::string(kQemuProgram)}, {probe.kernel, theirs.get()}, probe.identity, {},
                      true};
  // The kernel and our socket's other end are passed in that order, and passedDescriptor(0) and
  // (1) name them as QEMU will see them.
  for (auto& a : probeArguments(passedDescriptor(0), passedDescriptor(1))) command.argv.push_back(std::move(a));
  auto child = startQemu(command);
  if (!child) return Accelerator::tcg;
  theirs.reset();  // QEMU's end alone: its exit ends our console

  // The console's last bytes that could begin the line looked for, then
  // what came since.
  std::string window;
  // started: the line was seen; console: our end still reads; output: QEMU's output is still open,
  // else it is polled as -1, which poll ignores.
  bool started = false, console = true, output = true;
  const auto deadline = Clock::now() + probe.deadline;
  while (!started && console) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{ours.get(), POLLIN, 0}, {output ? child->output.get() : -1, POLLIN, 0}};
    // The wait is capped at kProbeWake so the deadline is checked again; a timeout or interrupted
    // wait just loops back to that check.
    const int n = ::poll(fds, 2, static_cast<int>(std::min(left, kProbeWake).count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // QEMU's own words are not the guest's: read only so it never stalls.
    if (fds[1].revents != 0 && !drop(child->output.get())) output = false;
    if (fds[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(ours.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the other end closed, so the kernel never spoke and the verdict is tcg.
    if (got <= 0) {
      console = false;
      break;
    }
    window.append(buffer, static_cast<size_t>(got));
    started = window.find(kKernelStarted) != std::string::npos;
    // Keeps only the last size-1 bytes so a line split over reads is still found: "Linux version"
    // is 13 bytes, so 12 are kept, and "...Linux ver" then "sion" join into a match.
    if (window.size() >= kKernelStarted.size()) window.erase(0, window.size() - (kKernelStarted.size() - 1));
  }
  ::kill(-child->pid, SIGKILL);  // its group: our child, not yet reaped
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
  }
  return started ? Accelerator::kvm : Accelerator::tcg;
}

std::optional<VerdictCache> userVerdictCache() {
  std::string base;
  // XDG_CACHE_HOME counts only when absolute; else an absolute HOME gives ~/.cache, made 0700 when
  // missing; with neither there is no cache.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.cache";
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::string folder = base + "/" + std::string(kCacheFolder);
  if (!privateFolder(folder)) return std::nullopt;
  auto id = bootId();
  if (!id) return std::nullopt;
  return VerdictCache{folder + "/" + std::string(kCacheFile), std::move(*id)};
}

std::optional<Accelerator> readVerdict(const VerdictCache& cache) {
  UniqueFd fd(::open(cache.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  // Anyone else who can write it could choose our accelerator.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::nullopt;
  auto text = common::read_at_most(fd.get(), kCacheFileLimit);
  if (!text || cache.bootId.empty()) return std::nullopt;
  for (Accelerator a : {Accelerator::kvm, Accelerator::tcg}) {
    // The whole file must be exactly "<boot id> <name>\n": a second line, a missing newline or
    // extra bytes all fail, and an empty boot id never matches.
    if (*text == cache.bootId + " " + std::string(acceleratorName(a)) + "\n") return a;
  }
  return std::nullopt;
}

std::expected<void, IoError> writeVerdict(const VerdictCache& cache, Accelerator accelerator) {
  // A random name beside the file; O_EXCL with O_NOFOLLOW fails on anything already there rather
  // than write through it.
  const std::string temporary = cache.path + "." + common::random_alnum(12);
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last());
  auto written = common::write_all(fd.get(), cache.bootId + " " + std::string(acceleratorName(accelerator)) + "\n");
  fd.reset();
  // The rename replaces the old file in one step; after a failed write or rename the temporary
  // file is removed.
  if (written && ::rename(temporary.c_str(), cache.path.c_str()) != 0) written = std::unexpected(IoError::last());
  if (!written) ::unlink(temporary.c_str());
  return written;
}

Accelerator chooseAccelerator(const KvmProbe& probe, const std::optional<VerdictCache>& cache) {
  if (cache) {
    if (auto kept = readVerdict(*cache)) return *kept;
  }
  const Accelerator verdict = probeKvm(probe);
  // A verdict that cannot be kept is found again next time.
  if (cache) (void)writeVerdict(*cache, verdict);
  return verdict;
}

}  // namespace verdanook::vzl::qemu
