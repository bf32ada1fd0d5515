// Full syncs gathered into batches.
//
// On ext4 every fsync commits the journal transaction running at the time.
// Syncing each file as soon as it is written pays one commit per file;
// syncing a batch after all of it is written lets the first sync commit the
// whole batch's metadata, and the others mostly wait for data already on its
// way (start_writeback). Restore syncs its files and directories this way,
// the store its temporary files before they are moved into place.
//
// One batch is used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "core/error.h"

namespace verdanook::core {

// Starts writing `fd`'s dirty pages, and with them ext4's delayed block
// allocation, without waiting: the batch's first sync then commits every
// file's allocation at once. A failure shows up in the later sync.
void start_writeback(int fd);

class SyncBatch {
 public:
  // Holds at most kSyncBatch descriptors, fewer under a low descriptor limit
  // so that directory chains and the store keep room beside them.
  SyncBatch();

  // Holds `fd` until the batch is full, then syncs the whole batch.
  Result<void> add(common::UniqueFd fd);
  // Holds `fd`; true when the batch is full and wants a flush. A failure to
  // sync it names `shown` when that is not empty.
  bool hold(common::UniqueFd fd, std::string shown = {});

  // Full-syncs every held descriptor in order and closes them all; the first
  // failure wins.
  Result<void> flush();

  bool empty() const { return fds_.empty(); }

 private:
  size_t capacity_;
  std::vector<std::pair<common::UniqueFd, std::string>> fds_;
};

}  // namespace verdanook::core
