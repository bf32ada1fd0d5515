// A MainQueue served on a thread of its own for the duration of a test, and
// a way to run code on it and wait for the result.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "vm-host/vzl/dispatch.h"

namespace verdanook::vzl::testing {

class QueueThread {
 public:
  QueueThread() : queue_(std::move(*dispatch::MainQueue::make())), thread_([this] { queue_->run(); }) {}
  ~QueueThread() {
    queue_->stop();
    thread_.join();
  }

  dispatch::MainQueue& queue() { return *queue_; }

  // Runs `work` on the queue and returns its result once it has run.
  template <class F>
  auto sync(F work) -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(work));
    auto result = task.get_future();
    queue_->post([&task] { task(); });
    return result.get();
  }

 private:
  std::unique_ptr<dispatch::MainQueue> queue_;
  std::thread thread_;
};

}  // namespace verdanook::vzl::testing
