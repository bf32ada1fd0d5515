// Threads for blocking work started from the main thread (planet requests):
// a thread per job up to a cap, a FIFO beyond it. The main thread only
// queues; it never waits for a job.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace verdanook::desktop {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64);
  // Waits for running jobs to end; jobs still queued are dropped unrun.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. An exception escaping `job` is caught and
  // handed to `on_abnormal_end` with its description (what()), if given.
  void post(std::function<void()> job, std::function<void(std::string)> on_abnormal_end = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace verdanook::desktop
