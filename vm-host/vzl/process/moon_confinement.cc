/*
 * Builds and applies the confinement a moon's first process takes on before /init. moon_filter
 * emits a classic BPF program that checks the architecture and then compares the system call
 * number against mknod and mknodat, ioctl and the kDenied list, in that order. Every check leaves
 * the call number in the accumulator unless it has already returned. set_moon_user_limits writes
 * kMoonUserLimits through /proc/sys/user. confine_moon drops the bounding set, sets no_new_privs
 * and installs the filter last; the kernel demands no_new_privs (or CAP_SYS_ADMIN) before it
 * accepts a filter.
 */
#include "vm-host/vzl/process/moon_confinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "common/unique_fd.h"

namespace verdanook::vzl::process {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
// x32 system calls share the architecture and carry this bit in their number.
constexpr uint32_t kForeignCallBit = 0x40000000;
#elif defined(__aarch64__)
// No foreign table bit here, so moon_filter emits no bit test.
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kForeignCallBit = 0;
#else
#error "the process moon's filter knows x86_64 and aarch64"
#endif

// Refused whatever their arguments.
// clang-format off
constexpr long kDenied[] = {
    SYS_init_module,     SYS_finit_module,   SYS_delete_module, SYS_kexec_load,     SYS_kexec_file_load,
    SYS_bpf,             SYS_perf_event_open, SYS_keyctl,       SYS_add_key,        SYS_request_key,
    SYS_open_by_handle_at, SYS_swapon,       SYS_swapoff,       SYS_acct,           SYS_settimeofday,
    SYS_clock_settime,   SYS_clock_adjtime,  SYS_syslog,        SYS_userfaultfd,    SYS_io_uring_setup,
    SYS_io_uring_enter,  SYS_io_uring_register, SYS_quotactl,   SYS_lookup_dcookie, SYS_io_setup,
    SYS_io_destroy,      SYS_io_submit,      SYS_io_cancel,     SYS_io_getevents,   SYS_io_pgetevents,
#if defined(__x86_64__)
    SYS_iopl,            SYS_ioperm,         SYS_uselib,        SYS__sysctl,
#endif
};
// clang-format on

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
// The errno lives in the SECCOMP_RET_DATA bits, so the call returns -1 with EPERM rather than
// killing the caller.
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

constexpr uint32_t field(size_t offset) { return static_cast<uint32_t>(offset); }

// The low 32 bits of argument `i` (a mode_t fits there).
constexpr uint32_t low_word(int i) {
  // seccomp_data holds nr and arch (4 bytes each) and ip (8), so args starts at 16; argument 1 is
  // at 24.
  const size_t at = offsetof(seccomp_data, args) + static_cast<size_t>(i) * sizeof(uint64_t);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return field(at);
#else
  // On big-endian machines the low half of the 64-bit argument is the second 32-bit word.
  return field(at + sizeof(uint32_t));
#endif
}

sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t yes, uint8_t no) { return BPF_JUMP(code, k, yes, no); }

// mknod and mknodat: refused for character and block devices only, with
// the number in the accumulator; FIFOs, sockets and files pass.
void refuse_device_nodes(std::vector<sock_filter>& p, long number, int mode_argument) {
  // A false jump skips the six instructions that follow, with the call number still in the
  // accumulator for the next check.
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 6));
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, low_word(mode_argument)));
  p.push_back(statement(BPF_ALU | BPF_AND | BPF_K, S_IFMT));
  // Both device types jump to the refusal at the end: 2 past this one, or 1 past the next.
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, S_IFCHR, 2, 0));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, S_IFBLK, 1, 0));
  p.push_back(statement(BPF_RET | BPF_K, kAllow));
  p.push_back(statement(BPF_RET | BPF_K, kRefuse));
}

// The loop driver's ioctl numbers: 0x4c00 and on (LOOP_SET_FD to
// LOOP_CONFIGURE, and LOOP_CTL_* at 0x4c80). All but the status queries
// change a device.
constexpr uint32_t kLoopIoctlMask = 0xffffff00;
// Any ioctl number whose upper bits give 0x4c00 counts, so LOOP_CTL_* (0x4c80) is caught with the
// per-device ones.
constexpr uint32_t kLoopIoctls = LOOP_SET_FD & kLoopIoctlMask;

// ioctl: the loop ioctls but the status queries refused, with the number in
// the accumulator; everything else passes (ioctl is refused nowhere else).
void refuse_loop_changes(std::vector<sock_filter>& p) {
  // A false jump skips the seven instructions that follow.
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_ioctl), 0, 7));
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, low_word(1)));
  // The two status queries jump straight to the final allow (4 and 3 instructions ahead).
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, LOOP_GET_STATUS, 4, 0));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, LOOP_GET_STATUS64, 3, 0));
  p.push_back(statement(BPF_ALU | BPF_AND | BPF_K, kLoopIoctlMask));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kLoopIoctls, 0, 1));
  p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  p.push_back(statement(BPF_RET | BPF_K, kAllow));
}

}  // namespace

std::vector<sock_filter> moon_filter() {
  std::vector<sock_filter> p;
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, field(offsetof(seccomp_data, arch))));
  // On a match, skip the refusal and go on to load the call number.
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, field(offsetof(seccomp_data, nr))));
  if (kForeignCallBit != 0) {
    // If the x32 bit is set, fall through to the refusal; otherwise skip it.
    p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, kForeignCallBit, 0, 1));
    p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  }
#if defined(SYS_mknod)
  refuse_device_nodes(p, SYS_mknod, 1);
#endif
  refuse_device_nodes(p, SYS_mknodat, 2);
  refuse_loop_changes(p);
  // Each number is compared in turn; a miss skips only its own refusal.
  for (long number : kDenied) {
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  }
  p.push_back(statement(BPF_RET | BPF_K, kAllow));
  return p;
}

int set_moon_user_limits() {
  common::UniqueFd dir(::open("/proc/sys/user", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  for (const MoonUserLimit& limit : kMoonUserLimits) {
    char text[16];
    // Sixteen bytes hold any 32-bit unsigned value in decimal, so this is not expected to fail.
    auto [end, ec] = std::to_chars(text, text + sizeof text, limit.value);
    if (ec != std::errc()) return EINVAL;
    common::UniqueFd fd(::openat(dir.get(), limit.name, O_WRONLY | O_CLOEXEC));
    // A limit this kernel does not have is skipped rather than failing the launch.
    if (!fd && errno == ENOENT) continue;
    const ssize_t length = end - text;
    if (!fd || ::write(fd.get(), text, static_cast<size_t>(length)) != length) return errno ? errno : EIO;
  }
  return 0;
}

int confine_moon(const std::vector<sock_filter>& filter) {
  for (int cap : kDroppedCapabilities) {
    // EINVAL means the kernel does not know that capability, so nothing is left to drop.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // sock_fprog counts instructions in an unsigned short and wants a non-const pointer; the kernel
  // only reads the program.
  sock_fprog program{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  return 0;
}

}  // namespace verdanook::vzl::process
