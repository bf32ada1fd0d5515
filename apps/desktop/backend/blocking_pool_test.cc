#include "apps/desktop/backend/blocking_pool.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace verdanook::desktop {
namespace {

namespace vt = verdanook::testing;
using vt::wait_until;

// A gate jobs wait at (bounded), shared so that a job may outlive the test's
// own frame when the pool lets it run on past its destruction.
struct Gate {
  std::atomic<bool> open{false};
  void wait() const {
    wait_until([&] { return open.load(); });
  }
};

// Jobs beyond the cap wait in line and start oldest first; never more than
// the cap run at once.
TEST(BlockingPoolTest, CapAndOrder) {
  auto gate = std::make_shared<Gate>();
  std::mutex mutex;
  std::vector<int> started;
  std::atomic<int> running{0}, most{0}, finished{0};
  {
    BlockingPool pool(2);
    for (int i = 0; i < 6; ++i) {
      pool.post([&, i, gate] {
        {
          std::lock_guard lock(mutex);
          started.push_back(i);
        }
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        gate->wait();
        --running;
        ++finished;
      });
    }
    // post() returned for all six while none could end.
    EXPECT_TRUE(wait_until([&] { return running.load() == 2; }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(started.size(), 2u);
    }
    gate->open = true;
    EXPECT_TRUE(wait_until([&] { return finished.load() == 6; }));
  }
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(started.size(), 6u);

  // One thread: the queued jobs run strictly in the order posted.
  std::vector<int> order;
  std::atomic<bool> first_running{false};
  auto second_gate = std::make_shared<Gate>();
  {
    BlockingPool pool(1);
    pool.post([&, second_gate] {
      first_running = true;
      second_gate->wait();
      std::lock_guard lock(mutex);
      order.push_back(0);
    });
    for (int i = 1; i < 5; ++i) {
      pool.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
    }
    EXPECT_TRUE(wait_until([&] { return first_running.load(); }));
    second_gate->open = true;
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return order.size() == 5;
    }));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BlockingPoolTest, ExceptionsReachTheHandler) {
  std::mutex mutex;
  std::vector<std::string> reported;
  auto record = [&](std::string text) {
    std::lock_guard lock(mutex);
    reported.push_back(std::move(text));
  };
  std::atomic<bool> later_ran{false};
  {
    BlockingPool pool(1);
    pool.post([] { throw std::runtime_error("planet client vanished"); }, record);
    pool.post([] { throw 42; }, record);
    pool.post([] { throw std::logic_error("nobody listens"); });  // no handler: swallowed
    pool.post([] { throw std::runtime_error("first"); }, [](std::string) { throw std::runtime_error("second"); });
    pool.post([&] { later_ran = true; });
    EXPECT_TRUE(wait_until([&] { return later_ran.load(); }));
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"planet client vanished",
                                                "the job ended with an exception that is not a std::exception"}));
}

// Threads carry a short name and the pool's own stack size.
TEST(BlockingPoolTest, ThreadNameAndStack) {
  std::string name;
  size_t stack = 0;
  std::atomic<bool> done{false};
  {
    BlockingPool pool;
    pool.post([&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      }
      done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
  }
  EXPECT_EQ(name, "vn-blocking");
  EXPECT_GE(stack, kBlockingThreadStack);
  EXPECT_LT(stack, 2 * kBlockingThreadStack);
}

// The destructor lets running jobs finish, drops queued ones unrun, and
// stops waiting after its grace so a job that never ends cannot hang exit.
TEST(BlockingPoolTest, DestructionWaitsThenLetsGo) {
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running{false};
  std::weak_ptr<std::atomic<bool>> queued_alive;
  {
    auto pool = std::make_unique<BlockingPool>(1, vt::kPatience);
    pool->post([&running, gate, ended] {
      running = true;
      gate->wait();
      *ended = true;
    });
    auto token = std::make_shared<std::atomic<bool>>(false);
    queued_alive = token;
    pool->post([queued_ran, token] { *queued_ran = true; });
    token.reset();
    ASSERT_TRUE(wait_until([&] { return running.load(); }));
    std::thread destroy([&] { pool.reset(); });
    // Once the queued job's copy is gone the pool is closing: let the
    // running one end, which the destructor waits for.
    EXPECT_TRUE(wait_until([&] { return queued_alive.expired(); }));
    gate->open = true;
    destroy.join();
    EXPECT_TRUE(ended->load());
  }
  EXPECT_FALSE(queued_ran->load());

  // A job that outlasts the grace: the destructor returns, the job runs on.
  auto stuck_gate = std::make_shared<Gate>();
  auto stuck_ended = std::make_shared<std::atomic<bool>>(false);
  auto stuck_running = std::make_shared<std::atomic<bool>>(false);
  {
    BlockingPool pool(1, std::chrono::milliseconds(50));
    pool.post([stuck_gate, stuck_ended, stuck_running] {
      *stuck_running = true;
      stuck_gate->wait();
      *stuck_ended = true;
    });
    ASSERT_TRUE(wait_until([&] { return stuck_running->load(); }));
  }
  EXPECT_FALSE(stuck_ended->load());
  stuck_gate->open = true;
  EXPECT_TRUE(wait_until([&] { return stuck_ended->load(); }));
}

}  // namespace
}  // namespace verdanook::desktop
