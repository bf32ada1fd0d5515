/*
 * Hands out verified descriptors in the given order while worker threads verify large objects
 * ahead of time. Workers claim large indices in turn under the mutex, verify them with the lock
 * released, and park the results in ready_. take() waits for its index and frees a window slot.
 * Small objects are verified on the consumer's thread.
 */
#include "core/verify_ahead.h"

#include <algorithm>

#include "core/limits.h"

namespace verdanook::core {

namespace {
bool is_large(const VerifyAhead::Object& o) { return o.length >= kVerifyAheadMinBytes; }
}  // namespace

VerifyAhead::VerifyAhead(const ObjectStore& store, std::vector<Object> objects)
    : store_(&store), objects_(std::move(objects)) {
  // The caller's own thread keeps one core busy with copying or writing.
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t large = static_cast<size_t>(std::count_if(objects_.begin(), objects_.end(), is_large));
  // With 8 cores and 3 large objects, this gives min(7, kVerifyThreads, 3) workers, so at most 3.
  // With one core there are none, and next() verifies every object in place.
  const size_t count = std::min<size_t>({cores > 1 ? cores - 1 : 0, kVerifyThreads, large});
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
    // Blocks while kVerifyAheadWindow results are claimed but not yet taken, which bounds the
    // descriptors held open.
    changed_.wait(lock, [this] { return stopping_ || outstanding_ < kVerifyAheadWindow; });
    while (claimed_ < objects_.size() && !is_large(objects_[claimed_])) ++claimed_;
    // Returns once stopping, or once every large object has been claimed.
    if (stopping_ || claimed_ == objects_.size()) return;
    const size_t i = claimed_++;
    ++outstanding_;
    // Unlocked during the hash so that other workers and take() can proceed.
    lock.unlock();
    Result<common::UniqueFd> verified = store_->open_verified(objects_[i].digest);
    lock.lock();
    ready_.emplace(i, std::move(verified));
    changed_.notify_all();
  }
}

Result<common::UniqueFd> VerifyAhead::next() {
  const size_t i = consumed_++;
  if (workers_.empty() || !is_large(objects_[i])) return store_->open_verified(objects_[i].digest);
  return take(i);
}

Result<common::UniqueFd> VerifyAhead::next_reading_small(std::string& content) {
  const size_t i = consumed_++;
  if (!is_large(objects_[i])) {
    auto read = store_->read_verified(objects_[i].digest, kVerifyAheadMinBytes - 1);
    if (!read) return std::unexpected(std::move(read).error());
    if (*read) {
      content = std::move(**read);
      return common::UniqueFd();
    }
    // Larger than recorded: hashed once already, and once more here, which
    // only a damaged snapshot costs.
    return store_->open_verified(objects_[i].digest);
  }
  if (workers_.empty()) return store_->open_verified(objects_[i].digest);
  return take(i);
}

Result<common::UniqueFd> VerifyAhead::take(size_t i) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_.contains(i); });
  auto node = ready_.extract(i);
  Result<common::UniqueFd> result = std::move(node.mapped());
  // Frees a window slot; the notify below wakes a worker waiting for one.
  --outstanding_;
  lock.unlock();
  changed_.notify_all();
  return result;
}

}  // namespace verdanook::core
