/*
 * Runs a single-threaded main queue on epoll. Posted work goes into a locked list and an eventfd
 * write wakes the loop, while each read source registers its descriptor with its own pointer as
 * the epoll data. run() drains posted work, then waits for events, draining again on each wake and
 * delivering each ready source still in the table, until stop(). Group counts entered work and
 * posts its notifications once the count reaches zero. Pool runs async work on detached threads,
 * started on demand, which exit after kIdleLifetime without work.
 */
#include "vm-host/vzl/dispatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace verdanook::vzl::dispatch {

namespace {

// Events taken from epoll per wait; more simply wait for the next pass.
constexpr int kEventBatch = 64;

}  // namespace

Result<std::unique_ptr<MainQueue>> MainQueue::make() {
  common::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return std::unexpected(Error::fromErrno(errno));
  common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(Error::fromErrno(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor; sources carry their own pointer
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return std::unexpected(Error::fromErrno(errno));
  return std::unique_ptr<MainQueue>(new MainQueue(std::move(epoll), std::move(wake)));
}

MainQueue::MainQueue(common::UniqueFd epoll, common::UniqueFd wake)
    : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

MainQueue::~MainQueue() = default;

// Callable from any thread: only the list is locked, and the eventfd write wakes a loop that is
// blocked in epoll_wait.
void MainQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  wake();
}

// Adds one to the eventfd counter. A write interrupted by a signal is retried; any other failure
// is ignored.
void MainQueue::wake() {
  const uint64_t one = 1;
  // A full counter (never in practice) still leaves the descriptor readable.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// run() sees the flag only once epoll_wait returns, hence the wake.
void MainQueue::stop() {
  stopping_.store(true);
  wake();
}

bool MainQueue::isCurrent() const { return runner_.load() == std::this_thread::get_id(); }

// Takes one item at a time and runs it unlocked, so work may post more, and this same drain runs
// it. After stop() the drain ends early and the rest stays queued for a later run().
void MainQueue::runPosted() {
  while (!stopping_.load()) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
  }
}

void MainQueue::run() {
  // isCurrent() is true on this thread from here until run() returns.
  runner_.store(std::this_thread::get_id());
  epoll_event events[kEventBatch];
  // Work posted before run() began runs first; its pending wake-up later just finds an empty list.
  runPosted();
  while (!stopping_.load()) {
    const int n = ::epoll_wait(epoll_.get(), events, kEventBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // only a broken epoll descriptor fails here
    }
    for (int i = 0; i < n && !stopping_.load(); ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        // Reading resets the eventfd counter, so many posts cost one wake-up and one drain.
        while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        runPosted();
        continue;
      }
      // A source cancelled earlier in this batch is no longer in the table.
      auto found = sources_.find(static_cast<ReadSource*>(events[i].data.ptr));
      if (found == sources_.end()) continue;
      // The shared_ptr copy keeps the source alive through deliver(), whatever happens to its
      // table entry meanwhile.
      std::shared_ptr<ReadSource> source = found->second;
      source->deliver();
    }
  }
  // Reset so that run() can be called again after a stop().
  stopping_.store(false);
  runner_.store(std::thread::id{});
}

// Reached through resume()'s posted work, on the queue's thread. From here the table keeps the
// source alive until unwatch().
bool MainQueue::watch(const std::shared_ptr<ReadSource>& source) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = source.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, source->fd(), &event) != 0) return false;
  sources_[source.get()] = source;
  return true;
}

// A source not in the table is ignored, so unwatching one that was never watched does nothing.
void MainQueue::unwatch(ReadSource* source) {
  auto found = sources_.find(source);
  if (found == sources_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, source->fd(), nullptr);
  sources_.erase(found);
}

std::shared_ptr<ReadSource> ReadSource::make(MainQueue& queue, int fd, std::function<void()> eventHandler,
                                             std::function<void()> cancelHandler) {
  return std::make_shared<ReadSource>(queue, fd, std::move(eventHandler), std::move(cancelHandler));
}

// Only the first call acts. Watching is posted so that it happens on the queue's thread, and it is
// skipped if cancel() came first.
void ReadSource::resume() {
  if (resumed_.exchange(true)) return;
  queue_.post([self = shared_from_this()] {
    if (!self->cancelled_.load()) self->queue_.watch(self);
  });
}

// Only the first call acts. On the queue's thread it stops watching, clears the event handler and
// runs the cancel handler once.
void ReadSource::cancel() {
  if (cancelled_.exchange(true)) return;
  queue_.post([self = shared_from_this()] {
    self->queue_.unwatch(self.get());
    auto handler = std::move(self->cancelHandler_);
    self->event_ = nullptr;  // drop what the event handler holds
    if (handler) handler();
  });
}

void ReadSource::deliver() {
  // Once cancel() is called no event reaches the handler, even before cancel's posted work has
  // run.
  if (!cancelled_.load() && event_) event_();
}

void Group::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

// A leave() with no matching enter() is ignored. At zero the pending notifications are taken under
// the lock, waiters are woken, and the work is posted after the lock is released.
void Group::leave() {
  std::vector<std::pair<MainQueue*, std::function<void()>>> due;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return;
    if (--count_ != 0) return;
    due.swap(notifications_);
    zero_.notify_all();
  }
  for (auto& [queue, work] : due) queue->post(std::move(work));
}

// Posts at once when the count is already zero; otherwise the work waits for the leave() that
// brings the count to zero.
void Group::notify(MainQueue& queue, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (count_ != 0) {
      notifications_.emplace_back(&queue, std::move(work));
      return;
    }
  }
  queue.post(std::move(work));
}

void Group::wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool Group::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return zero_.wait_for(lock, limit, [&] { return count_ == 0; });
}

// An idle thread is woken only when there are at least as many idle threads as queued items;
// otherwise a new thread is counted before it starts. One idle thread with two queued items starts
// a second thread.
void Pool::async(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  queued_.push_back(std::move(work));
  if (idle_ >= queued_.size()) {
    work_ready_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { serve(); }).detach();
  } catch (const std::system_error&) {
    // No new thread now: the work stays queued for the next idle thread.
    lock.lock();
    --threads_;
  }
}

void Pool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!queued_.empty()) {
      std::function<void()> work = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // release what it captured before waiting again
      lock.lock();
    }
    ++idle_;
    // Returns true as soon as work is queued, and false after kIdleLifetime with nothing queued,
    // which ends the thread.
    const bool woken = work_ready_.wait_for(lock, kIdleLifetime, [&] { return !queued_.empty(); });
    --idle_;
    if (!woken) {
      --threads_;
      return;
    }
  }
}

size_t Pool::threadCount() {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t Pool::idleCount() {
  std::lock_guard lock(mutex_);
  return idle_;
}

// The QoS argument is ignored, so every class shares one pool.
Pool& globalQueue(QoS) {
  // Never destroyed: detached pool threads may still use it while the
  // process ends.
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace verdanook::vzl::dispatch
