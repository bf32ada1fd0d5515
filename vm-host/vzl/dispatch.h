// vzl::dispatch: the queues the VM host's code runs on.
//
//  - MainQueue: a serial queue served by an epoll loop on the thread that
//    calls run() (the program's main thread). Closures posted from any
//    thread run there one at a time, in the order posted; read sources
//    deliver their events there too. Everything that touches the VM host's
//    bookkeeping runs on it, so that bookkeeping needs no lock.
//  - ReadSource: a descriptor watched by the main queue. Its event handler
//    runs on the main queue while the descriptor is readable (level
//    triggered: a handler that leaves data unread is called again). cancel()
//    stops the events; the cancel handler then runs once on the main queue,
//    never while the event handler runs, and is where the descriptor is
//    closed.
//  - Group: a count of work in flight. notify() runs a closure on a queue
//    once the count is zero; wait() blocks the caller until it is.
//  - globalQueue(): the concurrent queue for blocking work (copy loops, the
//    network pump). It is a pool that reuses an idle thread when there is
//    one and otherwise starts a new one, with no upper bound: each bridged
//    connection holds two work items blocked in read(2) for its whole life,
//    so a bounded pool could run one direction of a connection and never the
//    other, and the peer waiting for an answer would wait for good.
//
// Lifetime: a MainQueue must outlive everything that may still post to it:
// its read sources, the groups notifying on it and work on the pool that
// posts back. The VM host's queue lives as long as the process; a test that
// makes its own queue ends the work first.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/unique_fd.h"
#include "vm-host/vzl/error.h"

namespace verdanook::vzl::dispatch {

class ReadSource;

class MainQueue {
 public:
  // The loop's epoll and wake-up descriptors; failure is the system's error.
  static Result<std::unique_ptr<MainQueue>> make();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues `work` to run on the loop. Any thread; never blocks.
  void post(std::function<void()> work);

  // Serves the queue on the calling thread until stop(); closures posted
  // before stop() that have not run yet are kept for the next run().
  void run();
  // Makes run() return after the closure it is running. Any thread.
  void stop();
  // Whether the caller is the thread inside run().
  bool isCurrent() const;

 private:
  friend class ReadSource;
  MainQueue(common::UniqueFd epoll, common::UniqueFd wake);
  void wake();
  void runPosted();
  // ReadSource's registration, on the loop's thread only.
  bool watch(const std::shared_ptr<ReadSource>& source);
  void unwatch(ReadSource* source);

  common::UniqueFd epoll_;
  common::UniqueFd wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> runner_{};
  std::unordered_map<ReadSource*, std::shared_ptr<ReadSource>> sources_;  // loop thread only
};

// Watches a descriptor it does not own for input. Create with make(), then
// resume() to start the events; hold the shared pointer as long as the
// source is wanted (the queue also holds it until it is cancelled).
class ReadSource : public std::enable_shared_from_this<ReadSource> {
 public:
  static std::shared_ptr<ReadSource> make(MainQueue& queue, int fd, std::function<void()> eventHandler,
                                          std::function<void()> cancelHandler);
  ~ReadSource() = default;

  // Starts delivering events. Any thread; only the first call counts. A
  // descriptor epoll refuses (a regular file, a closed number) never gives
  // an event; cancelling still runs the cancel handler.
  void resume();
  // Stops the events for good and runs the cancel handler once on the main
  // queue. Any thread; later calls do nothing.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }
  int fd() const { return fd_; }

  // Private to make(); public for std::make_shared.
  ReadSource(MainQueue& queue, int fd, std::function<void()> eventHandler, std::function<void()> cancelHandler)
      : queue_(queue), fd_(fd), event_(std::move(eventHandler)), cancelHandler_(std::move(cancelHandler)) {}

 private:
  friend class MainQueue;
  void deliver();

  MainQueue& queue_;
  int fd_;
  std::function<void()> event_;
  std::function<void()> cancelHandler_;
  std::atomic<bool> resumed_{false};
  std::atomic<bool> cancelled_{false};
};

// A count of work in flight, with notification on a queue when it reaches
// zero. Thread-safe; shared by the work it counts.
class Group {
 public:
  static std::shared_ptr<Group> make() { return std::make_shared<Group>(); }

  void enter();
  // Leaves once; leaving more often than entering is a programming error
  // and is ignored.
  void leave();
  // Runs `work` on `queue` once the count is zero: at once when it is zero
  // now, else after the leave() that brings it there. Each notify runs once.
  void notify(MainQueue& queue, std::function<void()> work);
  // Blocks until the count is zero. Never call it on a thread whose work
  // the group counts.
  void wait();
  // As wait(), giving up after `limit`; true when the count reached zero.
  bool waitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  size_t count_ = 0;
  std::vector<std::pair<MainQueue*, std::function<void()>>> notifications_;
};

// The global concurrent queue's priorities. Both share the one pool; the
// names keep call sites saying what the work is.
enum class QoS { defaultQoS, utility };

class Pool {
 public:
  // Runs `work` on an idle pool thread, or on a new one when none is idle.
  // Never fails: should the system refuse a new thread, the work waits for
  // the next thread that becomes idle. Any thread.
  void async(std::function<void()> work);

  // Threads alive now, and those waiting for work (for tests and figures).
  size_t threadCount();
  size_t idleCount();

  // An idle thread ends after this long without work.
  static constexpr std::chrono::seconds kIdleLifetime{10};

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> queued_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// The process's one pool. Its threads are detached: they may outlive main,
// which is why the VM host ends with _exit.
Pool& globalQueue(QoS qos = QoS::defaultQoS);

}  // namespace verdanook::vzl::dispatch
