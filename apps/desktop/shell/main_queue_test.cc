/*
 * Tests MainQueue on a private GMainContext that the test thread pumps by hand. Work posted from
 * several threads must run only on that thread and keep each poster's own order. Work posted while
 * a drain runs must come after that drain's batch, and closing must drop pending work and refuse
 * new posts. iterate_until drives the context without blocking until a condition holds or the
 * patience runs out.
 */
#include "apps/desktop/shell/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/testing.h"

namespace verdanook::desktop::shell {
namespace {

// Runs `context` until `done` holds or the test's patience runs out.
bool iterate_until(GMainContext* context, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration non-blocking, so the deadline is checked on every pass even when
    // no source is ready.
    g_main_context_iteration(context, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct MainQueueTest : ::testing::Test {
  // A fresh context per test means only this test's queue attaches sources to it.
  GMainContext* context = g_main_context_new();
  ~MainQueueTest() override { g_main_context_unref(context); }
};

TEST_F(MainQueueTest, WorkFromManyThreadsRunsOnTheLoopInEachPostersOrder) {
  MainQueue queue(context);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on this thread
  std::atomic<int> wrong_thread = 0;
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(queue.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
          seen[t].push_back(i);
        }));
      }
    });
  }
  // Every post finishes before the loop runs, so all 2000 items from the four threads sit
  // interleaved in pending_ when the first drain starts.
  for (auto& p : posters) p.join();
  ASSERT_TRUE(iterate_until(context, [&] {
    size_t n = 0;
    for (auto& s : seen) n += s.size();
    return n == size_t{kThreads} * kEach;
  }));
  EXPECT_EQ(wrong_thread.load(), 0);
  // Only each poster's own sequence 0..499 is checked; how the threads interleave with each other
  // is free.
  for (auto& s : seen) {
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[static_cast<size_t>(i)], i);
  }
}

TEST_F(MainQueueTest, WorkPostedWhileDrainingRunsAfterItAndClosedQueuesRefuse) {
  MainQueue queue(context);
  std::vector<int> order;
  // The drain has already swapped out 1 and 2 when 3 is posted, so 3 lands in the emptied pending_
  // under a new idle source and runs after 2.
  queue.post([&] {
    order.push_back(1);
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  ASSERT_TRUE(iterate_until(context, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  bool ran = false;
  queue.post([&] { ran = true; });
  // Closing destroys the scheduled idle source and discards the work posted just before, so the
  // iterations below find nothing to run.
  queue.close();
  EXPECT_FALSE(queue.post([&] { ran = true; }));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(context, FALSE);
  EXPECT_FALSE(ran);  // what had not run when the queue closed never runs
}

}  // namespace
}  // namespace verdanook::desktop::shell
