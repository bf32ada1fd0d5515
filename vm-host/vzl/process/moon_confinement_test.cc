#include "vm-host/vzl/process/moon_confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "common/unique_fd.h"
#include "tests/support/testing.h"

namespace verdanook::vzl::process {
namespace {

namespace t = verdanook::testing;

// What a probe must get: an errno (0: the call works), or kForeignTable
// for a call through another architecture's entry point, which must never
// reach a system call table: the filter's EPERM, a kernel without that
// table (ENOSYS), or a kernel that faults the instruction or a filter that
// kills (SIGSEGV, SIGSYS) all say so.
constexpr int kForeignTable = -1;

// Each call a confined moon process may try, with what it must get.
// Without the filter, root would get other errors, or success, from each
// refused one.
struct Probe {
  const char* what;
  int expected;
};

constexpr Probe kProbes[] = {
    {"mknodat char", EPERM},
    {"mknodat block", EPERM},
    {"mknod char", EPERM},
    {"mknodat fifo", 0},
    {"init_module", EPERM},
    {"finit_module", EPERM},
    {"delete_module", EPERM},
    {"kexec_load", EPERM},
    {"kexec_file_load", EPERM},
    {"bpf", EPERM},
    {"perf_event_open", EPERM},
    {"keyctl", EPERM},
    {"add_key", EPERM},
    {"open_by_handle_at", EPERM},
    {"io_uring_setup", EPERM},
    {"userfaultfd", EPERM},
    {"swapoff", EPERM},
    {"clock_settime", EPERM},
    {"syslog", EPERM},
    {"32-bit getpid", kForeignTable},
    {"x32 getpid", kForeignTable},
    {"socket", 0},
    {"getppid", 0},
};
constexpr size_t kProbeCount = std::size(kProbes);

// errno of one call (0 when it worked).
int result_of(long rc) { return rc < 0 ? errno : 0; }

// A probe's outcome is its errno (0 when the call worked), or minus the
// signal that ended the process it ran in.
bool reached_no_table(int outcome) {
  return outcome == EPERM || outcome == ENOSYS || outcome == -SIGSEGV || outcome == -SIGSYS;
}

std::string describe(int outcome) {
  return outcome < 0 ? "killed by signal " + std::to_string(-outcome) : std::strerror(outcome);
}

// The 32-bit entry point's getpid, or its negated errno.
long compat_getpid() {
#if defined(__x86_64__)
  long rc = 20;  // getpid in the 32-bit table
  asm volatile("int $0x80" : "+a"(rc) : : "r8", "r9", "r10", "r11", "memory");
  return rc;
#else
  return -EPERM;
#endif
}

// getpid through the x32 entry point (the 64-bit table with the x32 bit).
long x32_getpid() {
#if defined(__x86_64__)
  return ::syscall(0x40000000 | SYS_getpid) < 0 ? -errno : 0;
#else
  return -EPERM;
#endif
}

// Runs `call` in a process of its own: a kernel without the 32-bit entry
// kills its caller with SIGSEGV, and that must end this probe only.
int in_own_process(long (*call)()) {
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    ::prctl(PR_SET_DUMPABLE, 0);  // a fault is an expected outcome: no core file
    const long rc = call();
    ::_exit(rc < 0 ? static_cast<int>(-rc) : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return errno;
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// In the confined child: every probe's outcome, in kProbes' order.
void probe(const std::string& dir, int* out) {
  const std::string c = dir + "/c", b = dir + "/b", m = dir + "/m", f = dir + "/f";
  size_t i = 0;
  out[i++] = result_of(::mknodat(AT_FDCWD, c.c_str(), S_IFCHR | 0600, makedev(1, 3)));
  out[i++] = result_of(::mknodat(AT_FDCWD, b.c_str(), S_IFBLK | 0600, makedev(7, 0)));
  out[i++] = result_of(::syscall(SYS_mknod, m.c_str(), S_IFCHR | 0600, makedev(1, 3)));
  out[i++] = result_of(::mknodat(AT_FDCWD, f.c_str(), S_IFIFO | 0600, 0));
  out[i++] = result_of(::syscall(SYS_init_module, nullptr, 0, ""));
  out[i++] = result_of(::syscall(SYS_finit_module, -1, "", 0));
  out[i++] = result_of(::syscall(SYS_delete_module, "vzl_no_such_module", 0));
  out[i++] = result_of(::syscall(SYS_kexec_load, 0, 0, nullptr, 0xdead0000UL));
  out[i++] = result_of(::syscall(SYS_kexec_file_load, -1, -1, 0, nullptr, 0));
  out[i++] = result_of(::syscall(SYS_bpf, -1, nullptr, 0));
  out[i++] = result_of(::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0));
  out[i++] = result_of(::syscall(SYS_keyctl, -1, 0, 0, 0, 0));
  out[i++] = result_of(::syscall(SYS_add_key, nullptr, nullptr, nullptr, 0, 0));
  out[i++] = result_of(::syscall(SYS_open_by_handle_at, -1, nullptr, 0));
  out[i++] = result_of(::syscall(SYS_io_uring_setup, 0, nullptr));
  out[i++] = result_of(::syscall(SYS_userfaultfd, 0));
  out[i++] = result_of(::syscall(SYS_swapoff, "/vzl-no-such-swap"));
  out[i++] = result_of(::syscall(SYS_clock_settime, CLOCK_REALTIME, nullptr));
  out[i++] = result_of(::syscall(SYS_syslog, 10, nullptr, 0));
  out[i++] = in_own_process(compat_getpid);
  out[i++] = in_own_process(x32_getpid);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  out[i++] = result_of(sock);
  out[i++] = result_of(::getppid() > 0 ? 0 : -1);
}

// The bounding set in a /proc/<pid>/status text (0 when it holds none).
unsigned long long bounding_set(const std::string& status) {
  const size_t at = status.find("CapBnd:\t");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 8, nullptr, 16);
}

TEST(MoonConfinement, RefusesWhatReachesTheHostsKernelAndLetsTheRestThrough) {
  if (!t::is_root()) GTEST_SKIP() << t::machine_reason("the bounding set is root's to change");
  t::TempDir dir;
  const std::vector<sock_filter> filter = moon_filter();
  int results[2], hold[2];
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  common::UniqueFd results_read(results[0]), results_write(results[1]), hold_read(hold[0]), hold_write(hold[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    int out[kProbeCount + 1] = {};
    out[0] = confine_moon(filter);
    if (out[0] == 0) probe(dir.path(), out + 1);
    (void)!::write(results[1], out, sizeof out);
    char c;
    (void)!::read(hold[0], &c, 1);  // the parent reads our status meanwhile
    ::_exit(0);
  }
  results_write.reset();
  hold_read.reset();
  int out[kProbeCount + 1] = {};
  const ssize_t got = ::read(results_read.get(), out, sizeof out);
  const std::string status = t::read_file("/proc/" + std::to_string(pid) + "/status");
  hold_write.reset();
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof out)) << "the probing child ended early, wait status " << wstatus;

  ASSERT_EQ(out[0], 0) << std::strerror(out[0]);
  for (size_t i = 0; i < kProbeCount; ++i) {
    const int outcome = out[i + 1];
    if (kProbes[i].expected == kForeignTable) {
      EXPECT_TRUE(reached_no_table(outcome)) << kProbes[i].what << ": " << describe(outcome);
    } else {
      EXPECT_EQ(outcome, kProbes[i].expected) << kProbes[i].what << ": " << describe(outcome);
    }
  }
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
  const unsigned long long bounding = bounding_set(status);
  for (int cap : kDroppedCapabilities) {
    EXPECT_EQ(bounding & (1ULL << cap), 0u) << "capability " << cap;
  }
  // Kept where this process has them (a container may have dropped some).
  const unsigned long long ours = bounding_set(t::read_file("/proc/self/status"));
  for (int kept : {CAP_SYS_ADMIN, CAP_NET_ADMIN, CAP_SYS_BOOT, CAP_SETUID, CAP_KILL}) {
    EXPECT_EQ(bounding & (1ULL << kept), ours & (1ULL << kept)) << "capability " << kept;
  }
}

}  // namespace
}  // namespace verdanook::vzl::process
