/*
 * Checks descriptors by their /proc fdinfo text and adds to eventfd counts on a thread of the
 * writer's own. signal queues a shared eventfd into State::owed under the mutex. run takes the
 * whole queue, publishes each entry in `writing` and drops the lock around addOne, so neither
 * signal nor the destructor waits on a write. The destructor sets stopping, clears the queue and,
 * while the thread is still running, reads the count of the eventfd in `writing` to free a blocked
 * write. It then joins, or detaches once the patience has run out. State is held by shared_ptr so
 * that a detached thread keeps it alive.
 */
#include "vm-host/vzl/qemu/shared_eventfd.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file_read.h"
#include "common/os_error.h"
#include "common/thread_name.h"
#include "vm-host/vzl/qemu/vsock_limits.h"

namespace verdanook::vzl::qemu {
namespace {

// A descriptor's fdinfo is a few short lines.
constexpr uint64_t kFdinfoLimit = 4096;

// The value of the fdinfo line `key` ("key:\tvalue"), or nullopt.
std::optional<std::string_view> fdinfoValue(std::string_view text, std::string_view key) {
  // The last line may have no newline, in which case the rest of the text is taken as that line.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The key must be followed directly by a colon. For example, key "eventfd-count" on
    // "eventfd-count:\t5" yields "5", but it does not match "eventfd-count-x:".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
  }
  return std::nullopt;
}

// Adds 1 to the count unless it is full: then the driver has its signal.
void addOne(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // A zero-timeout poll that does not report POLLOUT means the count is full, and nothing is
  // written.
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
  const uint64_t one = 1;
  // Only EINTR is retried; any other write failure is dropped.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Takes the count without waiting, whatever the file's flags, which frees
// a write blocked on a full count. Older kernels refuse RWF_NOWAIT here.
void takeCount(int fd) {
  uint64_t count;
  iovec iov{&count, sizeof count};
  // The offset -1 reads at the current position. The result is ignored: if the read fails, a stuck
  // write stays stuck until the destructor's patience ends.
  [[maybe_unused]] ssize_t n = ::preadv2(fd, &iov, 1, -1, RWF_NOWAIT);
}

}  // namespace

Result<void> checkEventfd(int fd) {
  // The fdinfo text is read with a cap of kFdinfoLimit bytes.
  auto info = common::read_regular_file("/proc/self/fdinfo/" + std::to_string(fd), kFdinfoLimit);
  if (!info) {
    const common::IoError& e = info.error();
    // An IoError with a nonzero code is shown as its OS error text, and otherwise as its own text.
    return std::unexpected(Error("cannot tell what it is: " + (e.code ? common::os_error_text(e.code) : e.text)));
  }
  if (!fdinfoValue(*info, "eventfd-count")) return std::unexpected(Error("not an eventfd"));
  // A missing semaphore line is accepted. Only a line present with a value other than "0" is
  // refused.
  if (auto semaphore = fdinfoValue(*info, "eventfd-semaphore"); semaphore && *semaphore != "0")
    return std::unexpected(Error("a semaphore eventfd"));
  return {};
}

struct EventfdWriter::State {
  std::mutex mutex;
  std::condition_variable wake;   // work or stopping
  std::condition_variable ended;  // the thread is done
  std::vector<SharedEventfd> owed;
  SharedEventfd writing;  // the one being written, for stop to free
  bool stopping = false;
  bool done = false;

  void run() {
    common::set_thread_name("vz-vsock-call");
    std::unique_lock lock(mutex);
    while (!stopping) {
      // The wait returns with the lock held once there is work or a stop.
      wake.wait(lock, [&] { return stopping || !owed.empty(); });
      std::vector<SharedEventfd> batch;
      // Swapping takes the whole queue at once, so signal appends to an empty owed while this
      // batch is written.
      batch.swap(owed);
      for (SharedEventfd& eventfd : batch) {
        // Once the destructor sets stopping, the rest of the batch is dropped.
        if (stopping) break;
        // `writing` keeps a reference to the eventfd, so the descriptor stays open during the
        // write and the destructor can find it.
        writing = std::move(eventfd);
        // The lock is released during the write so that signal and the destructor can take the
        // mutex while the write blocks.
        lock.unlock();
        addOne(writing->get());
        lock.lock();
        writing.reset();
      }
    }
    // done is set under the lock before the notify, so the destructor's predicate sees it.
    done = true;
    ended.notify_all();
  }
};

Result<std::unique_ptr<EventfdWriter>> EventfdWriter::start() {
  auto writer = std::make_unique<EventfdWriter>(std::make_shared<State>());
  try {
    // The thread captures its own copy of the shared_ptr, so State outlives the writer if the
    // thread is detached.
    writer->thread_ = std::thread([state = writer->state_] { state->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error("cannot start the eventfd writer: " + common::os_error_text(e.code().value())));
  }
  return writer;
}

EventfdWriter::EventfdWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

EventfdWriter::~EventfdWriter() {
  // A writer whose thread never started has nothing to stop.
  if (!thread_.joinable()) return;
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  s.owed.clear();
  s.wake.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kWriterStopPatience;
  // Every kWriterRescueInterval the thread is checked for having ended. If it has not, the stuck
  // eventfd's count is read. The loop ends when the thread is done or kWriterStopPatience has
  // passed.
  while (!s.ended.wait_for(lock, kWriterRescueInterval, [&] { return s.done; }) &&
         std::chrono::steady_clock::now() < deadline) {
    // The shared_ptr is copied under the lock, so the descriptor stays open after unlocking even
    // if run resets `writing`.
    if (SharedEventfd stuck = s.writing) {
      lock.unlock();
      takeCount(stuck->get());
      lock.lock();
    }
  }
  const bool done = s.done;
  lock.unlock();
  if (done) {
    thread_.join();
  } else {
    thread_.detach();  // it holds the state and the eventfd it waits on
  }
}

void EventfdWriter::signal(SharedEventfd eventfd) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // Eventfds are compared by shared_ptr identity, so an eventfd already waiting in the queue is
    // not queued a second time.
    if (s.stopping || std::find(s.owed.begin(), s.owed.end(), eventfd) != s.owed.end()) return;
    // When the queue is full, the oldest entry is dropped to make room, so signal never waits.
    if (s.owed.size() == kMaxOwedSignals) s.owed.erase(s.owed.begin());
    s.owed.push_back(std::move(eventfd));
  }
  // The notify comes after the lock is released.
  s.wake.notify_one();
}

}  // namespace verdanook::vzl::qemu
