#include "vm-host/vzl/process/moon_confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "common/unique_fd.h"
#include "tests/support/testing.h"

namespace verdanook::vzl::process {
namespace {

namespace t = verdanook::testing;

// Each call a confined moon process may try, with the errno it must get
// (0: it works). Without the filter, root would get other errors, or
// success, from each refused one.
struct Probe {
  const char* what;
  int expected;
};

constexpr Probe kProbes[] = {
    {"mknodat char", EPERM},  {"mknodat block", EPERM},     {"mknod char", EPERM},
    {"mknodat fifo", 0},      {"init_module", EPERM},       {"finit_module", EPERM},
    {"delete_module", EPERM}, {"kexec_load", EPERM},        {"kexec_file_load", EPERM},
    {"bpf", EPERM},           {"perf_event_open", EPERM},   {"keyctl", EPERM},
    {"add_key", EPERM},       {"open_by_handle_at", EPERM}, {"io_uring_setup", EPERM},
    {"userfaultfd", EPERM},   {"swapoff", EPERM},           {"clock_settime", EPERM},
    {"syslog", EPERM},        {"32-bit getpid", EPERM},     {"socket", 0},
    {"getppid", 0},
};
constexpr size_t kProbeCount = std::size(kProbes);

// errno of one call (0 when it worked).
int result_of(long rc) { return rc < 0 ? errno : 0; }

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

// In the confined child: every probe's errno, in kProbes' order.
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
  const long compat = compat_getpid();
  // A kernel without the 32-bit table answers ENOSYS either way.
  out[i++] = compat == -ENOSYS ? EPERM : compat < 0 ? static_cast<int>(-compat) : 0;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  out[i++] = result_of(sock);
  out[i++] = result_of(::getppid() > 0 ? 0 : -1);
}

TEST(MoonConfinement, RefusesWhatReachesTheHostsKernelAndLetsTheRestThrough) {
  if (!t::is_root()) GTEST_SKIP() << "the bounding set is root's to change";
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
  ASSERT_EQ(::read(results_read.get(), out, sizeof out), static_cast<ssize_t>(sizeof out));
  const std::string status = t::read_file("/proc/" + std::to_string(pid) + "/status");
  hold_write.reset();
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);

  ASSERT_EQ(out[0], 0) << std::strerror(out[0]);
  for (size_t i = 0; i < kProbeCount; ++i) {
    EXPECT_EQ(out[i + 1], kProbes[i].expected) << kProbes[i].what << ": " << std::strerror(out[i + 1]);
  }
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
  const size_t at = status.find("CapBnd:\t");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long bounding = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  for (int cap : kDroppedCapabilities) {
    EXPECT_EQ(bounding & (1ULL << cap), 0u) << "capability " << cap;
  }
  for (int kept : {CAP_SYS_ADMIN, CAP_NET_ADMIN, CAP_SYS_BOOT, CAP_SETUID, CAP_KILL}) {
    EXPECT_NE(bounding & (1ULL << kept), 0u) << "capability " << kept;
  }
}

}  // namespace
}  // namespace verdanook::vzl::process
