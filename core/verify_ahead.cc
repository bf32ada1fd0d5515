#include "core/verify_ahead.h"

#include <algorithm>

#include "core/limits.h"

namespace verdanook::core {

VerifyAhead::VerifyAhead(const ObjectStore& store, std::vector<Digest> digests)
    : store_(&store), digests_(std::move(digests)), results_(digests_.size()) {
  // The caller's own thread keeps one core busy with copying or writing.
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t count = std::min<size_t>({cores > 1 ? cores - 1 : 0, kVerifyThreads, digests_.size()});
  for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

VerifyAhead::~VerifyAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void VerifyAhead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      return stopping_ || claimed_ == digests_.size() || claimed_ < consumed_ + kVerifyAheadWindow;
    });
    if (stopping_ || claimed_ == digests_.size()) return;
    const size_t i = claimed_++;
    lock.unlock();
    Result<common::UniqueFd> verified = store_->open_verified(digests_[i]);
    lock.lock();
    results_[i] = std::move(verified);
    changed_.notify_all();
  }
}

Result<common::UniqueFd> VerifyAhead::next() {
  if (workers_.empty()) return store_->open_verified(digests_[consumed_++]);
  std::unique_lock lock(mutex_);
  const size_t i = consumed_;
  changed_.wait(lock, [&] { return results_[i].has_value(); });
  Result<common::UniqueFd> result = std::move(*results_[i]);
  results_[i].reset();
  ++consumed_;
  lock.unlock();
  changed_.notify_all();
  return result;
}

}  // namespace verdanook::core
