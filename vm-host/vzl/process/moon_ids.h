// The host ids a process moon's users are. A moon runs in a user namespace
// whose ids 0 to kMoonIdCount - 1 are the host's `base` to base +
// kMoonIdCount - 1: its root is an unprivileged user of the host, whose
// capabilities reach only what the moon's own namespaces hold.
//
// The range is root's subordinate ids: the first line for "root" (or "0")
// in /etc/subuid and in /etc/subgid that gives at least kMoonIdCount ids.
// Without one, kDefaultMoonIdBase: ids 100000 to 165535. Every moon of a
// host shares the range; moons cannot see each other's processes (each has
// its own pid namespace) nor files (each has its own root).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace verdanook::vzl::process {

inline constexpr uint32_t kMoonIdCount = 65536;
inline constexpr uint32_t kDefaultMoonIdBase = 100000;

struct MoonIds {
  uid_t uid = kDefaultMoonIdBase;  // the host uid of the moon's root
  gid_t gid = kDefaultMoonIdBase;  // the host gid of the moon's root
};

// The first range of at least kMoonIdCount ids that the subordinate id
// file `text` (lines "<user or id>:<first>:<count>") gives `user` or `id`,
// as its first id. A range that would hold id 0 or pass the largest id
// counts as none.
std::optional<uint32_t> subordinate_base(std::string_view text, std::string_view user, uint32_t id);

// The range for this host's moons, from /etc/subuid and /etc/subgid (read
// at each call, each up to 1 MiB), else the default. Any thread.
MoonIds moon_ids();

}  // namespace verdanook::vzl::process
