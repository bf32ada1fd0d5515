// What a process moon's programs may not do, beyond what its user namespace
// (moon_ids.h) already refuses them. Set by the moon's first process right
// before it runs /init, and inherited by every process of the moon:
//
//   no new privileges     no set-id or file-capability gain at exec, ever
//   bounding set          kDroppedCapabilities gone for good: what no moon
//                         needs (modules, raw I/O, device nodes, time,
//                         audit control, MAC, syslog, BPF, perf, ...), and
//                         resource limits, so the moon's own limits below
//                         stay as the VM host set them
//   seccomp filter        EPERM for the system calls that reach the host's
//                         kernel as a whole rather than the moon's
//                         namespaces: loading or removing modules, kexec,
//                         creating character or block device nodes, bpf,
//                         perf_event_open, the kernel keyrings, handles
//                         (open_by_handle_at), swap, accounting, the clock,
//                         the kernel log, userfaultfd, io_uring, Linux AIO
//                         (whose events the host counts for all its users
//                         together, fs.aio-max-nr), port I/O; the loop
//                         ioctls that change a loop device (all but the
//                         status queries), so the disk the VM host attached
//                         stays as it attached it; and every system call
//                         of another architecture's table (32-bit or x32
//                         entry points)
//
// Besides, the VM host sets before the moon's first process exists:
//
//   processes             kMoonProcessLimit tasks for all the moon's users
//                         together (RLIMIT_NPROC of the moon root's host
//                         uid, which made the moon's user namespace)
//   per-user limits       kMoonUserLimits in the moon's user namespace
//                         (its /proc/sys/user), for each of its users; the
//                         host's own per-user limits bound the moon's users
//                         together, as one user of the host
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
    CAP_CHECKPOINT_RESTORE, CAP_SYS_RESOURCE,
};

// Tasks (processes and threads) of one moon at once: a fork flood in the
// moon ends here, far below the host's pid_max.
inline constexpr unsigned kMoonProcessLimit = 1024;

// A setting of /proc/sys/user in the moon's user namespace, per user of it.
struct MoonUserLimit {
  const char* name;
  unsigned value;
};
inline constexpr MoonUserLimit kMoonUserLimits[] = {
    {"max_user_namespaces", 128},   {"max_pid_namespaces", 128},  {"max_net_namespaces", 128},
    {"max_mnt_namespaces", 128},    {"max_ipc_namespaces", 128},  {"max_uts_namespaces", 128},
    {"max_cgroup_namespaces", 128}, {"max_time_namespaces", 128}, {"max_inotify_instances", 128},
    {"max_inotify_watches", 65536}, {"max_fanotify_groups", 16},  {"max_fanotify_marks", 8192},
};

// The seccomp filter's program, built by the host before the clone (the
// moon's first process must not allocate).
std::vector<sock_filter> moon_filter();

// In the calling process, root of the moon's user namespace: sets
// kMoonUserLimits there (one the kernel does not know is left out). 0, or
// the errno of the write that failed. System calls only.
int set_moon_user_limits();

// In the calling process: drops kDroppedCapabilities from the bounding set
// (one the kernel does not know is gone already), sets no_new_privs and
// installs `filter`. 0, or the errno of the step that failed. System calls
// only; a cloned child may call it.
int confine_moon(const std::vector<sock_filter>& filter);

}  // namespace verdanook::vzl::process
