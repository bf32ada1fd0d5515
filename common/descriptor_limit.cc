/*
 * Counts this process's open descriptors from /proc/self/fd and derives the room left under the
 * soft limit. DescriptorReserve::take rations that room and recounts only when its spare runs
 * short. raise_descriptor_limit stands apart; called earlier, it widens what later counts find.
 */
#include "common/descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <mutex>

namespace verdanook::common {

void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

std::optional<uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // Bounded by the limit: the listing holds one entry per open descriptor
  // (its own among them) besides "." and "..".
  uint64_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  // The listing's own descriptor was among the entries, so one comes off.
  return open > 0 ? open - 1 : 0;
}

std::optional<uint64_t> free_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const auto open = open_descriptors();
  if (!open) return std::nullopt;
  return *open >= limit.rlim_cur ? 0 : limit.rlim_cur - *open;
}

bool DescriptorReserve::take(uint64_t n, Clock::time_point now) {
  if (spare_ < n) {
    if (shortAt_ && now - *shortAt_ < interval_) return false;
    const auto free = free_descriptors();
    // With 100 free and a reserve of 20 the spare becomes 80; with 15 free it becomes 0 and take
    // fails.
    spare_ = free && *free > reserve_ ? *free - reserve_ : 0;
    if (spare_ < n) {
      shortAt_ = now;
      return false;
    }
    shortAt_.reset();
  }
  spare_ -= n;
  return true;
}

}  // namespace verdanook::common
