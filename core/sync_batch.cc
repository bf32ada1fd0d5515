/*
 * Holds owned descriptors until capacity is reached, then full-syncs them in insertion order and
 * closes them all. start_writeback only starts page writeback on Linux and does nothing elsewhere.
 */
#include "core/sync_batch.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

#include "common/fs_sys.h"
#include "core/limits.h"

namespace verdanook::core {

void start_writeback(int fd) {
#ifdef __linux__
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

SyncBatch::SyncBatch() : capacity_(kSyncBatch) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // A limit of 1024 gives 128, or kSyncBatch if that is smaller. A limit of 5 gives 0, which is
    // clamped up to 1.
    capacity_ = std::clamp<size_t>(limit.rlim_cur / 8, 1, kSyncBatch);
  }
}

bool SyncBatch::hold(common::UniqueFd fd, std::string shown) {
  fds_.emplace_back(std::move(fd), std::move(shown));
  return fds_.size() >= capacity_;
}

Result<void> SyncBatch::add(common::UniqueFd fd) { return hold(std::move(fd)) ? flush() : Result<void>(); }

Result<void> SyncBatch::flush() {
  Result<void> result;
  for (const auto& [fd, shown] : fds_) {
    if (const int rc = common::full_sync(fd.get()); rc != 0) {
      result = shown.empty() ? io_failure(rc) : std::unexpected(Error::io(common::IoError::at_path(rc, shown)));
      break;
    }
  }
  // Cleared even after a failure, so every descriptor closes and the next batch starts empty.
  fds_.clear();
  return result;
}

}  // namespace verdanook::core
