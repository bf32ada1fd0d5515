// The file system a confined QEMU sees: an empty root of its own, read-only,
// holding only what QEMU opens by name at run time (found by tracing it),
// each read-only at its own place:
//
//   /usr               its program, libraries and modules, its firmware and
//                      option ROMs (QEMU finds them from its program's path)
//   /bin /lib /lib64   as the host has them: links into /usr, or its
//                      directories
//   /etc/ld.so.cache   where the loader finds the libraries
//   /proc              its own, of its own pid namespace: it opens the
//                      kernel and RAM disk it is given as /proc/self/fd/N
//   /dev               null, zero, random, urandom, and kvm under KVM
//   each extra path    a host file or directory QEMU opens by name (a
//                      shared folder; its program when outside /usr), at
//                      its own path
//
// Everything else of the host (home directories, /tmp, /run and its
// sockets, /etc, /sys, other devices) is out of its sight. All it is
// attached to comes as descriptors.
//
// The program loader in the jail is a copy that only root may read (mode
// 0711): the kernel still runs it, but a program it loads is made
// undumpable at its exec, as the kernel does for what its runner may not
// read. So QEMU keeps its parent-death signal (which an exec with
// differing real and effective ids would clear) and is undumpable all the
// same.
//
// prepare() runs in the parent: it allocates, and opens a detached copy of
// each host path. enter() runs in the cloned child, in a new mount
// namespace and a new pid namespace, still root: system calls only.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::vzl::qemu {

class QemuJail {
 public:
  // Fails with the system's error of a path that cannot be copied, or
  // EINVAL for an extra path that is not absolute and plain.
  static std::expected<QemuJail, common::IoError> prepare(const std::vector<std::string>& extra, bool kvm);

  // Builds the root and makes it the calling process's: 0, or the errno of
  // the step that failed.
  int enter() const;

  // The host paths seen, in the order they are placed (for tests).
  std::vector<std::string> paths() const;

 private:
  enum class Kind { directory, file, link };
  struct Entry {
    Kind kind;
    std::string path;    // on the host and in the jail
    std::string parent;  // relative to the jail's root, "" for the root
    std::string name;
    std::string staged;  // where it is mounted while the root is built
    std::string link;    // a link's target
    common::UniqueFd tree;
  };
  void add(Kind kind, const std::string& path, std::string link, common::UniqueFd tree);

  std::vector<Entry> entries_;
  std::string loader_;        // the host's program loader, when the jail shows it
  std::string stagedLoader_;  // where it is while the root is built
};

}  // namespace verdanook::vzl::qemu
