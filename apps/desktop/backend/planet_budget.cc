/*
 * Bounds the memory held by planet answers: each Claim shares the budget's State and grows in
 * power-of-two steps without locking up to kSmallPlanetAnswerBytes. Past that it blocks until a
 * large slot is free, and the claim's destructor gives the slot back and wakes one waiter.
 */
#include "apps/desktop/backend/planet_budget.h"

#include <algorithm>
#include <bit>

namespace verdanook::desktop {
namespace {
// The first reservation of an answer's buffer.
constexpr size_t kFirstGrant = size_t{64} << 10;
}  // namespace

PlanetAnswerBudget::PlanetAnswerBudget(size_t large_answers) : state_(std::make_shared<State>()) {
  state_->free_slots = large_answers;
}

size_t PlanetAnswerBudget::free_slots() const {
  std::lock_guard lock(state_->mutex);
  return state_->free_slots;
}

PlanetAnswerBudget::Claim::~Claim() {
  if (!large_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->free_slots;
  state_->freed.notify_one();
}

size_t PlanetAnswerBudget::Claim::grant(size_t wanted) {
  if (large_) return kMaxPlanetResponseBytes;
  // For example, wanted 100000 gives bit_ceil(100000) = 131072, and anything up to 64 KiB gets
  // 65536.
  if (wanted <= kSmallPlanetAnswerBytes) return std::bit_ceil(std::max(wanted, kFirstGrant));
  std::unique_lock lock(state_->mutex);
  state_->freed.wait(lock, [&] { return state_->free_slots > 0; });
  --state_->free_slots;
  large_ = true;
  return kMaxPlanetResponseBytes;
}

}  // namespace verdanook::desktop
