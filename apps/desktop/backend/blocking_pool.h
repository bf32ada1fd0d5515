// Threads for blocking work started from the main thread (planet requests):
// a thread per job up to a cap, a FIFO beyond it. The main thread only
// queues; it never waits for a job.
//
// A thread is started for a job while fewer than the cap run; it then takes
// queued jobs, oldest first, and ends when none is left (the work is a
// process start of a second or less, so idle threads are not worth keeping).
// Threads are named "vn-blocking" and get kBlockingThreadStack of stack.
//
// Exit: a job can block for as long as an outside program runs (a planet
// client has no time limit), so the destructor waits at most `exit_grace`
// for the running jobs and then returns, leaving the stragglers running on
// their detached threads. Those hold only the pool's own shared state; what
// a straggling job itself refers to must live until the process ends, which
// is why the shells destroy the pool last, right before leaving main (the
// process's end then ends those threads too).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace verdanook::desktop {

namespace detail {
struct BlockingPoolState;  // shared by the pool and its threads
}  // namespace detail

// A job's stack: a planet request needs a few KiB (JSON reading walks with
// its own stack); this leaves ample room for the dispatcher around it.
inline constexpr std::size_t kBlockingThreadStack = std::size_t{1} << 20;
// How long the pool's destructor waits for running jobs at exit.
inline constexpr std::chrono::milliseconds kBlockingExitGrace{2000};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64, std::chrono::milliseconds exit_grace = kBlockingExitGrace);
  // Drops the jobs still queued, unrun, and waits up to `exit_grace` for the
  // running ones to end (see above).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. An exception escaping `job` is caught and
  // handed to `on_abnormal_end` with its description (what()), if given, on
  // that thread. When no thread runs and none can be started, `job` is
  // dropped and `on_abnormal_end` gets the OS text, on the calling thread.
  // Never blocks beyond a thread start; callable from any thread.
  void post(std::function<void()> job, std::function<void(std::string)> on_abnormal_end = {});

 private:
  std::shared_ptr<detail::BlockingPoolState> state_;
  std::chrono::milliseconds exit_grace_;
};

}  // namespace verdanook::desktop
