#include "network/wireguard/replay_window.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace verdanook::network::wireguard {
namespace {

// The window against the obvious model: a set of every counter accepted,
// and "too old" measured from the greatest accepted so far.
class Model {
 public:
  bool accept(uint64_t c) {
    if (c >= kRejectAfterMessages || seen_.contains(c)) return false;
    if (any_ && c < greatest_ && greatest_ - c >= kReplayWindowSize) return false;
    seen_.insert(c);
    if (!any_ || c > greatest_) greatest_ = c;
    any_ = true;
    return true;
  }

 private:
  std::set<uint64_t> seen_;
  uint64_t greatest_ = 0;
  bool any_ = false;
};

TEST(WireGuardReplayWindow, AgreesWithASetModel) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    ReplayWindow window;
    Model model;
    uint64_t base = 0;
    for (int step = 0; step < 20000; ++step) {
      // Mostly near the front, some far behind, some big jumps ahead.
      uint64_t c;
      switch (rng() % 8) {
        case 0: c = base + kReplayWindowSize + rng() % 64 - 32; break;
        case 1: c = base + rng() % (3 * kReplayWindowSize); break;
        case 2: c = base > 2 * kReplayWindowSize ? base - kReplayWindowSize - rng() % 200 + 100 : rng() % 100; break;
        default: c = base + rng() % 300; break;
      }
      if (rng() % 500 == 0) base += rng() % (4 * kReplayWindowSize);
      if (c > base + 100) base = c - 100;
      bool may = window.may_accept(c);
      bool got = window.accept(c);
      ASSERT_EQ(got, model.accept(c)) << "seed " << seed << " step " << step << " counter " << c;
      ASSERT_EQ(may, got);
    }
  }
}

TEST(WireGuardReplayWindow, Edges) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(kReplayWindowSize));
  EXPECT_FALSE(w.accept(0));  // exactly a window behind: too old
  EXPECT_TRUE(w.accept(1));   // one inside
  EXPECT_FALSE(w.accept(kRejectAfterMessages));
  EXPECT_TRUE(w.accept(kRejectAfterMessages - 1));
  EXPECT_FALSE(w.accept(kRejectAfterMessages - 1));
  EXPECT_TRUE(w.accept(kRejectAfterMessages - 2));
}

}  // namespace
}  // namespace verdanook::network::wireguard
