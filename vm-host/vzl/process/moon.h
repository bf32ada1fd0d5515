// A process moon: a Linux userland that shares the host's kernel, in its own
// mount, pid, network, UTS and IPC namespaces, started the way a kernel
// starts its first process.
//
//   launch_moon            clone(2) with the new namespaces; the child is
//     |                    pid 1 of its pid namespace and, before it runs
//     v                    /init, builds the moon:
//   tmpfs root             filled from the initramfs entries, mounted on
//                          /tmp of the moon's own mount namespace
//   /proc, /sys            the moon's own (its pid and network namespace)
//   /proc/cmdline          the configured command line (a file of the root,
//                          bind-mounted, then unlinked)
//   /dev                   a small tmpfs: null, zero, full, random, urandom,
//                          tty, console (the pty slave), pts, vda (the disk)
//   eth0                   a TAP device with the configured MAC; its
//                          descriptor comes back to the host
//   /run/vzl/vsock         the virtual-socket directory (vsock.h), a plain
//                          directory of the root; its descriptor comes back
//                          to the host
//   /run/vzl/share/<tag>   each shared host directory
//   pivot_root, /init      on the console, as pid 1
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
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN, CAP_MKNOD). Where the kernel
// refuses the namespaces, launch_moon fails with its error.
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

namespace verdanook::vzl::process {

struct MoonShare {
  std::string tag;        // the moon sees it at /run/vzl/share/<tag>
  std::string directory;  // host directory, absolute
};

struct MoonSetup {
  std::vector<InitramfsEntry> root;
  std::string command_line;
  int console = -1;               // terminal for /dev/console and fds 0, 1, 2
  std::optional<dev_t> disk;      // block device made /dev/vda
  std::optional<std::array<uint8_t, 6>> mac;  // eth0 when set
  std::vector<MoonShare> shares;
};

struct Moon {
  pid_t pid = -1;       // in the host's pid namespace
  common::UniqueFd pidfd;
  common::UniqueFd tap;  // eth0 (IFF_TAP | IFF_NO_PI, blocking); invalid without a MAC
  // The moon's /run/vzl/vsock (O_PATH): reach its sockets through
  // vsock_directory(), which lasts as long as this descriptor.
  common::UniqueFd vsock;
};

// "/proc/self/fd/<N>" for the moon's virtual-socket directory `fd`.
std::string vsock_directory(int fd);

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
