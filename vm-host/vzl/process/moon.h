// A process moon: a Linux userland that shares the host's kernel, in its own
// user, mount, pid, network, UTS, IPC and cgroup namespaces, started the way
// a kernel starts its first process.
//
//   launch_moon            prepares what comes from outside (moon_mounts.h),
//     |                    then clone(2) with the new namespaces; the host
//     |                    maps the moon's ids (moon_ids.h) and makes eth0,
//     v                    then the child, pid 1 of its pid namespace and
//                          root of its user namespace only, builds the moon:
//   tmpfs root             filled from the initramfs entries (unpack.h),
//                          mounted on /tmp of the moon's own mount namespace
//   /proc, /sys            the moon's own; /proc/sys and /sys read-only
//   /proc/cmdline          the configured command line (a file of the root,
//                          bind-mounted, then unlinked)
//   /dev                   a small tmpfs the host made (moon_mounts.h),
//                          the console's pty bound on /dev/console, the
//                          moon's own devpts and /dev/shm
//   eth0                   a TAP device with the configured MAC, made by the
//                          host inside the moon's network namespace (which
//                          the moon's user namespace owns, so the guest
//                          configures it); its descriptor stays with the host
//   /run/vzl/vsock         the virtual-socket directory (vsock_host.h), a
//                          plain directory of the root; its descriptor comes
//                          back to the host
//   /run/vzl/share/<tag>   each shared host directory, nosuid and nodev
//   pivot_root, /init      on the console, as pid 1, confined
//                          (moon_confinement.h)
//
// What the moon's root may do on the host is what an unprivileged user may:
// its capabilities reach only its own namespaces, it sees a shared host
// directory with the permissions others have there, and no host device is
// in its /dev. It cannot mount a block device's file system (the kernel
// refuses that in a user namespace), so /dev/vda is a raw disk to it.
//
// Nothing of the moon is in the host's file system: whatever ends the host
// (even SIGKILL), the moon dies with it and its namespace takes every file
// along.
//
// The child makes only system calls on data the host prepared, so cloning a
// process that runs other threads is safe. It dies with the thread that
// launched it (PR_SET_PDEATHSIG): launch from a thread that lives as long as
// the moon (the main thread). When its init ends, the kernel kills the rest.
//
// Needs root (to map the ids, make the TAP and the device nodes of /dev).
// Where the kernel refuses the namespaces, launch_moon fails with its error.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "vm-host/vzl/process/initramfs.h"
#include "vm-host/vzl/process/moon_ids.h"

namespace verdanook::vzl::process {

struct MoonShare {
  std::string tag;        // the moon sees it at /run/vzl/share/<tag>
  std::string directory;  // host directory, absolute
};

struct MoonSetup {
  std::vector<InitramfsEntry> root;
  std::string command_line;
  int console = -1;               // a pty's slave: /dev/console and fds 0, 1, 2,
                                  // made the moon root's by launch_moon
  std::optional<dev_t> disk;      // block device made /dev/vda
  std::optional<std::array<uint8_t, 6>> mac;  // eth0 when set
  std::vector<MoonShare> shares;
  MoonIds ids;                    // who the moon's users are on the host
};

struct Moon {
  pid_t pid = -1;       // in the host's pid namespace
  common::UniqueFd pidfd;
  common::UniqueFd tap;  // eth0 (IFF_TAP | IFF_NO_PI, blocking); invalid without a MAC
  // The moon's /run/vzl/vsock, a directory the moon controls: look
  // beneath it only as vsock_host.h does.
  common::UniqueFd vsock;
};

// Starts the moon and returns once /init runs. Failures: the system's error
// of the step that failed, in the own text "cannot <step>: <os error>".
std::expected<Moon, common::IoError> launch_moon(const MoonSetup& setup);

// How a moon's init ended, from waitid(2).
struct MoonEnd {
  bool stopped = false;     // powered off (SIGINT) or rebooted (SIGHUP)
  std::string description;  // for any other end: "guest init ..."
};
MoonEnd describe_moon_end(int code, int status);

// Reaps the moon behind `pidfd` once it has ended (call when the pidfd is
// readable); nullopt while it still runs.
std::expected<std::optional<MoonEnd>, common::IoError> reap_moon(int pidfd);

}  // namespace verdanook::vzl::process
