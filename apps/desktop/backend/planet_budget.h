// How much of planet answers the app holds at once. A client's answer is
// kept whole until the page has it (it is judged as one JSON value), so the
// bytes of answers in flight are bounded here, not per request alone: up to
// 64 requests run at once (the blocking pool's threads), and each could
// answer kMaxPlanetResponseBytes.
//
// Every answer may grow to kSmallPlanetAnswerBytes without waiting, which is
// all that the page's ordinary requests need. Past that, an answer takes one
// of kLargePlanetAnswers slots, waiting for one while all are taken (its
// client then blocks on its full pipe), and may grow to
// kMaxPlanetResponseBytes. A slot is given back when the answer's claim
// ends: once the answer has reached the page or failed. So answers in flight
// hold at most 64 x kSmallPlanetAnswerBytes + kLargePlanetAnswers x
// kMaxPlanetResponseBytes. A slot holder never waits for another, so the
// waits cannot close a circle; a client that never finishes keeps its slot,
// as a request has no time limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace verdanook::desktop {

// The most of a client's stdout kept: a longer answer is refused as too
// large as soon as it passes this, and its client ended (the JSON reader's
// own limit is 4 GiB, far past what the page can take).
inline constexpr size_t kMaxPlanetResponseBytes = size_t{256} << 20;
// What any answer may hold without a slot.
inline constexpr size_t kSmallPlanetAnswerBytes = size_t{1} << 20;
// Answers past kSmallPlanetAnswerBytes held at once.
inline constexpr size_t kLargePlanetAnswers = 2;

class PlanetAnswerBudget {
  struct State {
    std::mutex mutex;
    std::condition_variable freed;
    size_t free_slots = 0;
  };

 public:
  explicit PlanetAnswerBudget(size_t large_answers = kLargePlanetAnswers);

  // One answer's share, from its client's start until the answer is
  // dropped. Thread-safe; it may outlive the budget.
  class Claim {
   public:
    explicit Claim(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Claim();  // gives back its slot, if it took one
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // For run_collect's grant_out: the bytes the answer may hold now that it
    // would hold `wanted`. Doubling steps up to kSmallPlanetAnswerBytes;
    // past it, waits for a slot and then allows kMaxPlanetResponseBytes.
    size_t grant(size_t wanted);

   private:
    std::shared_ptr<State> state_;
    bool large_ = false;
  };

  std::shared_ptr<Claim> claim() const { return std::make_shared<Claim>(state_); }
  // Slots not taken (for tests).
  size_t free_slots() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace verdanook::desktop
