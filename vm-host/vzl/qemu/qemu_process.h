// Starting QEMU as a confined child that cannot outlive us.
//
// - It leads its own process group (a ^C at the VM host's terminal is the
//   VM host's to handle) and gets SIGKILL when the thread that started it
//   ends, so an orphan never keeps the data disk's lock.
// - When we are root it runs as its moon's own user (the first ids of the
//   moon's range, process/moon_ids.h), with no supplementary group but
//   /dev/kvm's when it uses KVM: a guest that escaped into its QEMU can
//   neither signal nor trace nor read the memory of another moon's QEMU.
//   The child drops to that identity itself before the exec: QEMU's own
//   -runas would change its uid after the parent-death signal is set, and
//   the kernel clears that signal on every change of credentials. It also
//   gets no_new_privs, and is undumpable (qemu_jail.h): its /proc files
//   are root's, no process of its uid may trace it, and it leaves no core
//   dump with the guest's memory.
// - When we are root it also has namespaces of its own: a mount namespace
//   whose root holds only what it opens by name (qemu_jail.h), and pid,
//   IPC, network, UTS and cgroup namespaces. It is pid 1 of its pid
//   namespace, so it sees no other process; it needs no network, as every
//   attachment reaches it as a descriptor.
// - It runs the program path resolved before the fork with an empty
//   environment: nothing of ours (tokens, sockets, paths) reaches it.
// - It reads /dev/null and writes its standard output and error into one
//   pipe of ours, and inherits exactly the descriptors it is passed, as
//   3, 4, … in order.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "vm-host/vzl/process/moon_ids.h"

namespace verdanook::vzl::qemu {

inline constexpr std::string_view kKvmDevice = "/dev/kvm";
// An artifact QEMU cannot read itself is copied for it; this bounds the copy.
inline constexpr uint64_t kArtifactCopyLimit = uint64_t{1} << 30;

// The credentials the child takes before its exec.
struct QemuIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, often none
};

// Whom QEMU runs as: nullopt when we are not root (it runs as us), else
// the first uid and gid of the moon's own `ids`, plus the group of kKvmDevice when `kvm` and that group may
// read and write it. Any thread.
std::optional<QemuIdentity> qemuIdentity(const process::MoonIds& ids, bool kvm);

// `name` as an absolute path: the first executable regular file of that
// name in an absolute directory on PATH (a name with '/' is taken as it
// is). ENOENT when there is none. Any thread.
std::expected<std::string, common::IoError> findProgram(std::string_view name);

// The descriptor QEMU gets for `artifact` (a kernel or RAM disk it opens
// through /proc/self/fd/N, which checks the file's permissions against
// QEMU's identity): `artifact` itself when that identity may read it,
// else a sealed memfd copy of it, at most kArtifactCopyLimit bytes.
std::expected<common::UniqueFd, common::IoError> readableFor(const std::optional<QemuIdentity>& identity,
                                                             common::UniqueFd artifact);

struct QemuCommand {
  std::string program;            // the path executed (findProgram)
  std::vector<std::string> argv;  // argv[0] as QEMU sees it
  std::vector<int> passed;        // become 3, 4, … in the child; not owned
  std::optional<QemuIdentity> identity;  // nullopt: our own, and no namespaces
  // With an identity: what QEMU opens by name besides the jail's own paths
  // (qemu_jail.h), and whether it gets /dev/kvm.
  std::vector<std::string> view;
  bool kvm = false;
};

struct QemuChild {
  pid_t pid = -1;
  common::UniqueFd pidfd;   // for the main queue to learn of its end
  common::UniqueFd output;  // read end of its stdout+stderr, non-blocking
};

// The child's number for the i-th passed descriptor.
inline int passedDescriptor(size_t index) { return 3 + static_cast<int>(index); }

// Forks (in its namespaces, when confined) and runs the command. Everything
// the child does between fork and exec is async-signal-safe. A failed
// jail, change of identity or exec is this call's error (the child
// reaped). The caller reaps the child (waitid on
// pidfd); the child dies with the calling thread.
std::expected<QemuChild, common::IoError> startQemu(const QemuCommand& command);

}  // namespace verdanook::vzl::qemu
