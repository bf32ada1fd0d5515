/*
 * Keeps one byte count under a mutex, shared by emitters and completion callbacks: add raises it,
 * release lowers it and wakes waiters, and wait_for_room blocks while the count is at or over the
 * limit.
 */
#include "apps/desktop/shell/page_budget.h"

namespace verdanook::desktop::shell {

void PageBudget::add(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ += bytes;
}

void PageBudget::release(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Clamps at zero, so releasing 9 with 4 held leaves 0 instead of wrapping the unsigned count.
    held_ -= bytes < held_ ? bytes : held_;
  }
  room_.notify_all();
}

bool PageBudget::wait_for_room(const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return false;
    if (held_ < limit_) return true;
    if (stop.load()) return false;
    // A timed wait, since setting the stop flag sends no notify.
    room_.wait_for(lock, poll);
  }
}

void PageBudget::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

std::size_t PageBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace verdanook::desktop::shell
