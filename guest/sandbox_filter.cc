/*
 * Compiles a seccomp filter that allows every system call except those in kRefused, which fail
 * with EPERM. The filter is written as BPF into a memory file that is rewound to its start for
 * bubblewrap to read.
 */
#include "guest/sandbox_filter.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace verdanook::guest::sandbox {
namespace {

using common::IoError;

struct ContextRelease {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

// The only calls refused; every other call falls to the default allow action.
constexpr int kRefused[] = {SCMP_SYS(ptrace), SCMP_SYS(process_vm_writev)};

}  // namespace

std::expected<common::UniqueFd, IoError> seccomp_filter() {
  std::unique_ptr<void, ContextRelease> ctx(seccomp_init(SCMP_ACT_ALLOW));
  // A null context carries no error code, so it is reported as ENOMEM.
  if (!ctx) return std::unexpected(IoError::from_errno(ENOMEM));
#if defined(__x86_64__)
  // 32-bit programs keep running, with the same refusals.
  if (int e = seccomp_arch_add(ctx.get(), SCMP_ARCH_X86); e != 0 && e != -EEXIST)
    return std::unexpected(IoError::from_errno(-e));
#endif
  for (int call : kRefused) {
    // libseccomp returns negative errno values, hence -e.
    if (int e = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), call, 0); e != 0)
      return std::unexpected(IoError::from_errno(-e));
  }
  common::UniqueFd file(::memfd_create("sandbox-seccomp", MFD_CLOEXEC));
  if (!file) return std::unexpected(IoError::last());
  if (int e = seccomp_export_bpf(ctx.get(), file.get()); e != 0) return std::unexpected(IoError::from_errno(-e));
  // The export leaves the offset at the end; without the rewind a reader would get nothing.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(IoError::last());
  return file;
}

}  // namespace verdanook::guest::sandbox
