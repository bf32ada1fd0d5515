/*
 * Checks that a blocked waiter returns true after a release and false after a stop or a close, and
 * that an over-release clamps the count to zero.
 */
#include "apps/desktop/shell/page_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/testing.h"

namespace verdanook::desktop::shell {
namespace {

using namespace std::chrono_literals;

TEST(PageBudget, AWaiterGoesOnceThePageCatchesUpIsStoppedOrThePageIsGone) {
  enum class Ender { Release, Stop, Close };
  for (Ender ender : {Ender::Release, Ender::Stop, Ender::Close}) {
    SCOPED_TRACE(static_cast<int>(ender));
    PageBudget budget(100);
    std::atomic<bool> stop{false};
    budget.add(60);
    EXPECT_TRUE(budget.wait_for_room(stop));  // under the bound: no wait
    budget.add(60);
    std::atomic<int> outcome{-1};
    // With 120 held against a limit of 100 the waiter blocks; its 5 ms poll lets it see the stop
    // flag soon after it is set.
    std::thread waiter([&] { outcome = budget.wait_for_room(stop, 5ms) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome.load(), -1);  // still waiting
    switch (ender) {
      // This leaves 60 held, below 100, so the waiter finds room and returns true.
      case Ender::Release: budget.release(60); break;
      case Ender::Stop: stop = true; break;
      case Ender::Close: budget.close(); break;
    }
    EXPECT_TRUE(testing::wait_until([&] { return outcome.load() != -1; }));
    waiter.join();
    EXPECT_EQ(outcome.load(), ender == Ender::Release ? 1 : 0);
  }
}

TEST(PageBudget, ReleasingMoreThanHeldLeavesNothingOwed) {
  PageBudget budget(10);
  budget.add(4);
  budget.release(9);
  EXPECT_EQ(budget.held(), 0u);
  std::atomic<bool> stop{true};
  EXPECT_TRUE(budget.wait_for_room(stop));  // room wins over a set stop flag
}

}  // namespace
}  // namespace verdanook::desktop::shell
