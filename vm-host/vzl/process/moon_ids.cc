/*
 * Chooses and locks the host id ranges that moons run on. moon_id_ranges turns root's subordinate
 * lines into whole kMoonIdCount blocks, or a default series when either file gives none. IdsInUse
 * collects inclusive [first, last] id pairs from passwd, group, other users' subordinate lines and
 * running processes. lease_moon_ids skips every block those pairs touch and takes the first
 * candidate whose lock file it can flock. The in-use look happens before any lock is tried, and a
 * lease lasts as long as its MoonIdLease holds the lock descriptor.
 */
#include "vm-host/vzl/process/moon_ids.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>

#include "common/file_read.h"

namespace verdanook::vzl::process {
namespace {

using common::IoError;
using common::UniqueFd;

// An id file beyond this is not one a host keeps.
constexpr uint64_t kMaxIdFileBytes = 1 << 20;
constexpr uint64_t kMaxStatusBytes = 1 << 16;
// The kernel's "no id": a range must end before it.
constexpr uint64_t kNoId = UINT32_MAX;

// Parses the whole text as an unsigned decimal. An empty text, a sign, spaces, trailing characters
// or a value past uint64_t give nullopt, so "200000 " or "x" is never read as an id.
std::optional<uint64_t> decimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls `line` with the fields of each line of `text` split at `separator`.
template <class Line>
void each_line(std::string_view text, char separator, Line line) {
  // A final newline ends the loop instead of adding an empty last line. An empty line in the
  // middle still calls `line`, with one empty field.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view row = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
      const size_t next = row.find(separator, at);
      fields.push_back(row.substr(at, next == std::string_view::npos ? next : next - at));
      if (next == std::string_view::npos) break;
      at = next + 1;
    }
    line(fields);
  }
}

bool is_root(std::string_view who) { return who == "root" || who == "0"; }

struct Range {
  uint64_t first, count;
};

// The subordinate lines of root (`root`) or of everyone else.
std::vector<Range> subordinate(std::string_view text, bool root) {
  std::vector<Range> out;
  each_line(text, ':', [&](const std::vector<std::string_view>& f) {
    if (f.size() != 3 || is_root(f[0]) != root) return;
    auto first = decimal(f[1]);
    auto count = decimal(f[2]);
    // A line with a bad number, a zero count or a start at or past kNoId is dropped. The count is
    // clipped so the range ends before kNoId: 4294901760:65536 keeps 65535 ids and so holds no
    // whole block.
    if (first && count && *count > 0 && *first < kNoId) out.push_back({*first, std::min(*count, kNoId - *first)});
  });
  return out;
}

// Each whole block of kMoonIdCount in `ranges` that holds neither id 0 nor
// the "no id".
std::vector<uint32_t> blocks(const std::vector<Range>& ranges) {
  std::vector<uint32_t> out;
  for (const Range& r : ranges) {
    // The cap counts blocks across all ranges. A partial block at the end of a range is never
    // taken, so 200000:131072 gives 200000 and 265536.
    for (uint64_t first = r.first; first + kMoonIdCount <= r.first + r.count && out.size() < kMaxMoonIdRanges;
         first += kMoonIdCount) {
      // A block at 0 would map the moon's root onto the host's root, so root:0:131072 yields only
      // 65536.
      if (first == 0 || first + kMoonIdCount > kNoId) continue;
      out.push_back(static_cast<uint32_t>(first));
    }
  }
  return out;
}

void add(std::vector<std::pair<uint32_t, uint32_t>>& to, uint64_t first, uint64_t count) {
  if (count == 0 || first >= kNoId) return;
  // Stored inclusive and clipped below kNoId: first 400000 with count 65536 becomes [400000,
  // 465535].
  to.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(std::min(first + count - 1, kNoId - 1)));
}

bool touches(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t first) {
  // The end is computed in 64 bits so that a block near the top of the id space cannot wrap
  // around.
  const uint64_t last = uint64_t{first} + kMoonIdCount - 1;
  return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first <= last && r.second >= first; });
}

// The Uid: or Gid: values of a status text.
void add_status_ids(std::vector<std::pair<uint32_t, uint32_t>>& to, std::string_view status, std::string_view key) {
  each_line(status, '\t', [&](const std::vector<std::string_view>& f) {
    // Every value after the key counts (real, effective, saved and file-system ids), so a block
    // that holds only a process's saved uid is still in use.
    if (f.empty() || f[0] != key) return;
    for (size_t i = 1; i < f.size(); ++i) {
      if (auto id = decimal(f[i])) add(to, *id, 1);
    }
  });
}

// A missing or unreadable file reads as empty. For subuid or subgid that means the default ranges;
// for passwd or group it means no ids from that file.
std::string read_or_empty(const char* path) { return common::read_regular_file(path, kMaxIdFileBytes).value_or(""); }

}  // namespace

std::vector<MoonIds> moon_id_ranges(std::string_view subuid, std::string_view subgid) {
  const std::vector<uint32_t> uids = blocks(subordinate(subuid, true));
  const std::vector<uint32_t> gids = blocks(subordinate(subgid, true));
  std::vector<MoonIds> out;
  // Both files must give blocks, since pairing root's uids with default gids could put the moon's
  // groups on another user's ids. The default blocks are 100000, 165536 and so on, with uid equal
  // to gid.
  if (uids.empty() || gids.empty()) {
    for (uint32_t i = 0; i < kDefaultMoonIdRanges; ++i) {
      const uint32_t base = kDefaultMoonIdBase + i * kMoonIdCount;
      out.push_back({base, base});
    }
    return out;
  }
  for (size_t i = 0; i < std::min(uids.size(), gids.size()); ++i) out.push_back({uids[i], gids[i]});
  return out;
}

void IdsInUse::add_files(std::string_view passwd, std::string_view group, std::string_view subuid,
                         std::string_view subgid) {
  each_line(passwd, ':', [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4) return;
    if (auto uid = decimal(f[2])) add(uids, *uid, 1);
    if (auto gid = decimal(f[3])) add(gids, *gid, 1);
  });
  each_line(group, ':', [&](const std::vector<std::string_view>& f) {
    if (f.size() < 3) return;
    if (auto gid = decimal(f[2])) add(gids, *gid, 1);
  });
  for (const Range& r : subordinate(subuid, false)) add(uids, r.first, r.count);
  for (const Range& r : subordinate(subgid, false)) add(gids, r.first, r.count);
}

void IdsInUse::add_process(std::string_view status) {
  add_status_ids(uids, status, "Uid:");
  add_status_ids(gids, status, "Gid:");
}

// A block is in use when either its uids or its gids touch anything.
bool IdsInUse::overlaps(const MoonIds& ids) const { return touches(uids, ids.uid) || touches(gids, ids.gid); }

std::expected<MoonIdLease, IoError> lease_moon_ids(const std::string& lock_directory,
                                                   const std::vector<MoonIds>& candidates, const IdsInUse& in_use) {
  if (::mkdir(lock_directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  // O_NOFOLLOW refuses a symlink in the directory's place. The fstat below then checks this very
  // descriptor, the one the locks are made under.
  UniqueFd dir(::open(lock_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last());
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(IoError::last());
  // Whoever else may write there could hold every range, or swap a lock.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(IoError::from_errno(EPERM));
  for (const MoonIds& ids : candidates) {
    if (in_use.overlaps(ids)) continue;
    const std::string name = std::to_string(ids.uid);
    UniqueFd lock(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return std::unexpected(IoError::last());
    // flock locks the open file description, so a second lease in this same process, with its own
    // openat, is refused as well and moves on to the next candidate. The lock goes when `lock`
    // closes.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return MoonIdLease(ids, std::move(lock));
    // Only a lock already held moves the search on; any other error ends it.
    if (errno != EWOULDBLOCK) return std::unexpected(IoError::last());
  }
  return std::unexpected(IoError::own("every range of moon ids is in use"));
}

std::expected<MoonIdLease, IoError> lease_moon_ids() {
  const std::string subuid = read_or_empty("/etc/subuid"), subgid = read_or_empty("/etc/subgid");
  IdsInUse in_use;
  in_use.add_files(read_or_empty("/etc/passwd"), read_or_empty("/etc/group"), subuid, subgid);
  // Before the lock: a range someone takes after this look is one whose
  // lock they hold.
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      // Only numeric entries are processes. A process that ends before its status is read adds
      // nothing.
      if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
      const std::string path = std::string("/proc/") + entry->d_name + "/status";
      if (auto status = common::read_regular_file(path, kMaxStatusBytes)) in_use.add_process(*status);
    }
    ::closedir(proc);
  }
  const std::string directory(kMoonIdLockDirectory);
  // Only /run/vzl itself is made here; its own parent must already exist.
  const std::string parent = directory.substr(0, directory.rfind('/'));
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  return lease_moon_ids(directory, moon_id_ranges(subuid, subgid), in_use);
}

}  // namespace verdanook::vzl::process
