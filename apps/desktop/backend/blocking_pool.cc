#include "apps/desktop/backend/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/os_error.h"
#include "common/thread_name.h"

namespace verdanook::desktop {
namespace {

constexpr std::string_view kThreadName = "vn-blocking";

struct Job {
  std::function<void()> run;
  std::function<void(std::string)> on_abnormal_end;
};

void report_abnormal_end(const Job& job, std::string text) {
  if (!job.on_abnormal_end) return;
  try {
    job.on_abnormal_end(std::move(text));
  } catch (...) {
    // Whoever reports the failure failed too; a pool thread must not end
    // the process over it.
  }
}

void run_job(Job& job) {
  try {
    job.run();
  } catch (const std::exception& e) {
    report_abnormal_end(job, e.what());
  } catch (...) {
    report_abnormal_end(job, "the job ended with an exception that is not a std::exception");
  }
}

}  // namespace

namespace detail {

struct BlockingPoolState {
  std::mutex mutex;
  std::condition_variable all_ended;  // `running` fell to 0
  std::deque<Job> queue;
  std::size_t running = 0;  // threads alive, each working or about to end
  std::size_t max_threads = 1;
  bool closed = false;  // the pool is being destroyed: nothing new is taken
};

}  // namespace detail

namespace {

using State = detail::BlockingPoolState;

void* pool_thread(void* arg) {
  std::shared_ptr<State> state;
  {
    std::unique_ptr<std::shared_ptr<State>> handed(static_cast<std::shared_ptr<State>*>(arg));
    state = std::move(*handed);
  }
  common::set_thread_name(kThreadName);
  for (;;) {
    Job job;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed || state->queue.empty()) {
        if (--state->running == 0) state->all_ended.notify_all();
        return nullptr;
      }
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    run_job(job);
  }
}

// Starts a detached pool thread, or returns the errno of the failure.
int start_thread(const std::shared_ptr<State>& state) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) return e;
  int e = ::pthread_attr_setstacksize(&attr, kBlockingThreadStack);
  if (e == 0) e = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (e == 0) {
    auto* handed = new std::shared_ptr<State>(state);
    pthread_t thread;
    e = ::pthread_create(&thread, &attr, pool_thread, handed);
    if (e != 0) delete handed;
  }
  ::pthread_attr_destroy(&attr);
  return e;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds exit_grace)
    : state_(std::make_shared<detail::BlockingPoolState>()), exit_grace_(exit_grace) {
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
}

BlockingPool::~BlockingPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
  }
  dropped.clear();  // outside the lock: a job's captures may do anything when destroyed
  std::unique_lock lock(state_->mutex);
  state_->all_ended.wait_for(lock, exit_grace_, [&] { return state_->running == 0; });
}

void BlockingPool::post(std::function<void()> job, std::function<void(std::string)> on_abnormal_end) {
  Job refused;
  int start_error = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->queue.push_back(Job{std::move(job), std::move(on_abnormal_end)});
    if (state_->running >= state_->max_threads) return;
    start_error = start_thread(state_);
    if (start_error == 0) {
      ++state_->running;
      return;
    }
    // A running thread takes the job once it is free; with none running,
    // nobody ever would.
    if (state_->running > 0) return;
    refused = std::move(state_->queue.back());
    state_->queue.pop_back();
  }
  report_abnormal_end(refused, common::os_error_text(start_error));
}

}  // namespace verdanook::desktop
