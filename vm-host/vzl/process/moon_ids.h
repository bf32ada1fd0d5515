// The host ids a moon's users are: each running moon has a range of its own.
//
// A process moon runs in a user namespace whose ids 0 to kMoonIdCount - 1
// are the host's `uid` to uid + kMoonIdCount - 1 (and the same for groups):
// its root is an unprivileged user of the host, whose capabilities reach
// only what the moon's own namespaces hold, and whose per-user quotas
// (processes, inotify, user namespaces, ...) are its own. A QEMU moon's
// QEMU runs as the first id of its range. No two live moons share a range,
// so no moon, nor the QEMU a guest escaped into, can signal, trace or read
// the memory of another moon's processes.
//
// The ranges are root's subordinate ids: each block of kMoonIdCount ids in
// the lines for "root" (or "0") of /etc/subuid, paired in order with those
// of /etc/subgid. Without any in either file, kDefaultMoonIdRanges blocks
// from kDefaultMoonIdBase (100000 on). A block is skipped while anything
// else has an id in it: a user of /etc/passwd, a group of /etc/group,
// another user's subordinate ids, or a running process.
//
// A range is leased by an exclusive flock(2) on the file named by its first
// uid in kMoonIdLockDirectory (root's alone), held for the moon's life: a
// VM host that ends, however it ends, lets its lease go with its
// descriptors, and its moon dies with it. The lock files stay, empty, for
// the next VM host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::vzl::process {

inline constexpr uint32_t kMoonIdCount = 65536;
inline constexpr uint32_t kDefaultMoonIdBase = 100000;
// Ids 100000 to 67208863 without subordinate ids of root's.
inline constexpr uint32_t kDefaultMoonIdRanges = 1024;
// Root's subordinate ids give at most this many ranges (the search is bounded).
inline constexpr uint32_t kMaxMoonIdRanges = 4096;
inline constexpr std::string_view kMoonIdLockDirectory = "/run/vzl/moon-ids";

struct MoonIds {
  uid_t uid = kDefaultMoonIdBase;  // the host uid of the moon's root
  gid_t gid = kDefaultMoonIdBase;  // the host gid of the moon's root
  bool operator==(const MoonIds&) const = default;
};

// The candidate ranges from the subordinate id files' texts (lines
// "<user or id>:<first>:<count>"), in order. A block that would hold id 0
// or reach the largest id counts as none.
std::vector<MoonIds> moon_id_ranges(std::string_view subuid, std::string_view subgid);

// Ids that something other than a moon has: [first, last] pairs.
struct IdsInUse {
  std::vector<std::pair<uint32_t, uint32_t>> uids, gids;

  // From the texts of /etc/passwd, /etc/group, /etc/subuid and /etc/subgid
  // (root's own subordinate lines are the moons' and left out).
  void add_files(std::string_view passwd, std::string_view group, std::string_view subuid, std::string_view subgid);
  // The Uid: and Gid: lines of a /proc/<pid>/status text.
  void add_process(std::string_view status);
  // Whether a moon on `ids` would share an id with any of these.
  bool overlaps(const MoonIds& ids) const;
};

// A range held for one moon; the lease ends when this is destroyed.
class MoonIdLease {
 public:
  MoonIdLease(MoonIds ids, common::UniqueFd lock) : ids_(ids), lock_(std::move(lock)) {}
  const MoonIds& ids() const { return ids_; }

 private:
  MoonIds ids_;
  common::UniqueFd lock_;
};

// Leases the first of `candidates` that no one else holds and `in_use`
// does not touch, locking it in `lock_directory` (made 0700 when missing;
// refused unless it is a directory of ours that no one else may write).
// Fails with the system's error, or with the own text "every range of moon
// ids is in use". Any thread.
std::expected<MoonIdLease, common::IoError> lease_moon_ids(const std::string& lock_directory,
                                                           const std::vector<MoonIds>& candidates,
                                                           const IdsInUse& in_use);

// Leases a range for a moon from this host's ranges, its files and its
// running processes (each file read up to 1 MiB). Root only. Any thread.
std::expected<MoonIdLease, common::IoError> lease_moon_ids();

}  // namespace verdanook::vzl::process
