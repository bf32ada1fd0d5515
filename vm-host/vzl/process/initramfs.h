// Reading an initial RAM disk: a newc cpio archive, gzip-compressed or not,
// as the kernel unpacks it into its first root.
//
// The process backend reads the archive in the VM host (where allocating is
// safe) into a list of entries; the moon's first process then only makes
// one system call per entry. Archives from outside are bounded: at most
// kMaxInitramfsBytes unpacked and kMaxInitramfsEntries entries; a path with
// an empty, "." or ".." component (after a leading "./" or "/") is refused,
// so no entry names anything outside the root. Hard links are not kept:
// every regular file entry is its own file with the bytes it carries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.h"

namespace verdanook::vzl::process {

inline constexpr size_t kMaxInitramfsBytes = size_t{1} << 30;
inline constexpr size_t kMaxInitramfsEntries = 100'000;

struct InitramfsEntry {
  std::string parent;  // directory relative to the root, "" for the root itself
  std::string name;    // last component
  mode_t mode = 0;     // file type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;      // character and block devices
  std::string data;    // a regular file's bytes, a symbolic link's target
};

// The entries of the archive `bytes`, in archive order. Fails with an own
// text naming what is wrong ("initramfs: ...").
std::expected<std::vector<InitramfsEntry>, common::IoError> read_initramfs(std::string_view bytes);

}  // namespace verdanook::vzl::process
