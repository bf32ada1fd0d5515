#include "vm-host/vzl/dispatch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing.h"
#include "vm-host/vzl/test_queue.h"

namespace verdanook::vzl::dispatch {
namespace {

using verdanook::testing::kPatience;
using verdanook::testing::wait_until;
using vzl::testing::QueueThread;

TEST(MainQueue, RunsPostedClosuresInOrderOnTheRunningThread) {
  QueueThread q;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> onQueue{true};
  std::vector<std::thread> posters;
  // Each poster's own closures keep their order, whatever the interleaving.
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        q.queue().post([&, t, i] {
          if (!q.queue().isCurrent()) onQueue = false;
          std::lock_guard lock(mutex);
          order.push_back(t * 1000 + i);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  q.sync([] { return 0; });
  ASSERT_EQ(order.size(), 400u);
  EXPECT_TRUE(onQueue);
  std::vector<int> last(4, -1);
  for (int value : order) {
    EXPECT_GT(value % 1000, last[value / 1000]);
    last[value / 1000] = value % 1000;
  }
  EXPECT_FALSE(q.queue().isCurrent());
}

TEST(MainQueue, StopLeavesLaterClosuresForTheNextRun) {
  auto queue = std::move(*MainQueue::make());
  std::vector<int> ran;
  queue->post([&] { ran.push_back(1); });
  queue->post([&] {
    ran.push_back(2);
    queue->stop();
  });
  queue->post([&] { ran.push_back(3); });
  queue->run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  queue->post([&] { queue->stop(); });
  queue->run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  common::UniqueFd a, b;
};

TEST(ReadSource, DeliversWhileReadableAndClosesInItsCancelHandler) {
  QueueThread q;
  Pair pair;
  std::atomic<int> bytes{0};
  std::atomic<int> cancels{0};
  std::atomic<bool> eventAfterCancel{false};
  std::atomic<bool> cancelHandlerOnQueue{false};
  const int fd = pair.a.release();
  std::shared_ptr<ReadSource> source;
  source = ReadSource::make(
      q.queue(), fd,
      [&] {
        if (source->isCancelled()) eventAfterCancel = true;
        // Read one byte per event: level triggering must call again.
        char c;
        if (::read(fd, &c, 1) == 1) ++bytes;
      },
      [&] {
        cancelHandlerOnQueue = q.queue().isCurrent();
        ++cancels;
        ::close(fd);
      });
  source->resume();
  source->resume();
  ASSERT_EQ(::write(pair.b.get(), "abc", 3), 3);
  ASSERT_TRUE(wait_until([&] { return bytes == 3; }));
  source->cancel();
  source->cancel();
  ASSERT_TRUE(wait_until([&] { return cancels == 1; }));
  ASSERT_EQ(::send(pair.b.get(), "d", 1, MSG_NOSIGNAL), -1);  // the reader's end is closed
  q.sync([] { return 0; });
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(bytes, 3);
  EXPECT_FALSE(eventAfterCancel);
  EXPECT_TRUE(cancelHandlerOnQueue);
}

TEST(ReadSource, CancelWithoutResumeStillRunsTheCancelHandler) {
  QueueThread q;
  Pair pair;
  std::promise<void> cancelled;
  auto source = ReadSource::make(q.queue(), pair.a.get(), [] {}, [&] { cancelled.set_value(); });
  source->cancel();
  EXPECT_EQ(cancelled.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(ReadSource, CancelInsideTheEventHandlerEndsTheEvents) {
  QueueThread q;
  Pair pair;
  std::atomic<int> events{0};
  std::promise<void> cancelled;
  std::shared_ptr<ReadSource> source;
  source = ReadSource::make(
      q.queue(), pair.a.get(),
      [&] {
        ++events;
        source->cancel();  // leaves the byte unread
      },
      [&] { cancelled.set_value(); });
  source->resume();
  ASSERT_EQ(::write(pair.b.get(), "x", 1), 1);
  ASSERT_EQ(cancelled.get_future().wait_for(kPatience), std::future_status::ready);
  q.sync([] { return 0; });
  EXPECT_EQ(events, 1);
}

TEST(Group, NotifiesOnTheQueueOnceTheCountIsZero) {
  QueueThread q;
  auto group = Group::make();
  std::atomic<int> notified{0};
  group->notify(q.queue(), [&] { ++notified; });  // zero now: runs at once
  ASSERT_TRUE(wait_until([&] { return notified == 1; }));

  group->enter();
  group->enter();
  std::atomic<bool> onQueue{false};
  group->notify(q.queue(), [&] {
    onQueue = q.queue().isCurrent();
    ++notified;
  });
  group->leave();
  q.sync([] { return 0; });
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(group->waitFor(std::chrono::milliseconds(1)));
  group->leave();
  group->leave();  // one too many: ignored
  group->wait();
  ASSERT_TRUE(wait_until([&] { return notified == 2; }));
  EXPECT_TRUE(onQueue);
}

TEST(Pool, RunsEveryBlockedItemAtOnceWithoutACap) {
  // Many items that each wait for all the others to have started: any cap on
  // the pool's threads leaves the later ones queued and the earlier ones
  // waiting for good.
  constexpr int kItems = 300;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::condition_variable all;
  for (int i = 0; i < kItems; ++i) {
    globalQueue().async([&] {
      std::unique_lock lock(mutex);
      if (++started == kItems) all.notify_all();
      all.wait_for(lock, kPatience, [&] { return started == kItems; });
      ++finished;
    });
  }
  ASSERT_TRUE(wait_until([&] { return finished == kItems; }));
  EXPECT_EQ(started, kItems);
}

TEST(Pool, ReusesIdleThreads) {
  Pool& pool = globalQueue();
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) pool.async([&] { ++done; });
  ASSERT_TRUE(wait_until([&] { return done == 4 && pool.idleCount() == pool.threadCount(); }));
  const size_t idle = pool.idleCount();
  ASSERT_GE(idle, 1u);
  // Sequential work while threads are idle starts no new thread (unless an
  // idle one happens to reach its lifetime meanwhile). Each item is queued
  // once the last one's worker is idle again: one that has run its item but
  // is not yet back among the idle rightly makes the pool start a thread.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    pool.async([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(wait_until([&] { return pool.idleCount() == pool.threadCount(); }));
    EXPECT_LE(pool.threadCount(), idle);
  }
}

}  // namespace
}  // namespace verdanook::vzl::dispatch
