// What a process moon's programs may not do, beyond what its user namespace
// (moon_ids.h) already refuses them. Set by the moon's first process right
// before it runs /init, and inherited by every process of the moon:
//
//   no new privileges     no set-id or file-capability gain at exec, ever
//   bounding set          kDroppedCapabilities gone for good: what no moon
//                         needs (modules, raw I/O, device nodes, time,
//                         audit control, MAC, syslog, BPF, perf, ...)
//   seccomp filter        EPERM for the system calls that reach the host's
//                         kernel as a whole rather than the moon's
//                         namespaces: loading or removing modules, kexec,
//                         creating character or block device nodes, bpf,
//                         perf_event_open, the kernel keyrings, handles
//                         (open_by_handle_at), swap, accounting, the clock,
//                         the kernel log, userfaultfd, io_uring, port I/O;
//                         and every system call of another architecture's
//                         table (32-bit or x32 entry points)
//
// Mounting a block device's file system needs no filter: the kernel refuses
// it inside a user namespace (those file systems are not mountable there),
// and no host device is reachable anyway.
#pragma once

#include <linux/capability.h>
#include <linux/filter.h>

#include <vector>

namespace verdanook::vzl::process {

inline constexpr int kDroppedCapabilities[] = {
    CAP_LINUX_IMMUTABLE,    CAP_SYS_MODULE,     CAP_SYS_RAWIO, CAP_SYS_PACCT,
    CAP_SYS_TIME,           CAP_SYS_TTY_CONFIG, CAP_MKNOD,     CAP_AUDIT_CONTROL,
    CAP_MAC_OVERRIDE,       CAP_MAC_ADMIN,      CAP_SYSLOG,    CAP_WAKE_ALARM,
    CAP_BLOCK_SUSPEND,      CAP_AUDIT_READ,     CAP_PERFMON,   CAP_BPF,
    CAP_CHECKPOINT_RESTORE,
};

// The seccomp filter's program, built by the host before the clone (the
// moon's first process must not allocate).
std::vector<sock_filter> moon_filter();

// In the calling process: drops kDroppedCapabilities from the bounding set
// (one the kernel does not know is gone already), sets no_new_privs and
// installs `filter`. 0, or the errno of the step that failed. System calls
// only; a cloned child may call it.
int confine_moon(const std::vector<sock_filter>& filter);

}  // namespace verdanook::vzl::process
