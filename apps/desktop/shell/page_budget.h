// The bytes of events on their way to the page: counted from the emit until
// the page has run the delivery script, so neither the main queue nor the
// web process's backlog can grow past the bound while an emitter that waits
// (a worker's standard error) keeps writing. Emitters that do not wait are
// counted too; each of them has its own brake (acknowledged output, one exit).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace verdanook::desktop::shell {

// Events the window holds for the page before a waiting emitter waits. The
// page runs its calls in order, so an answer waits behind whatever is held
// here: a flood from a waiting emitter (a worker's standard error) keeps
// this much ahead of every answer, and it is small for that reason. Emitters
// that do not wait (terminal output batches of up to about 1.9 MB of JSON,
// acknowledged by the page) may pass it; a waiting one then waits for them.
inline constexpr std::size_t kMaxPageEventBytes = 512 * 1024;
// How often a waiting emitter looks at its stop flag.
inline constexpr std::chrono::milliseconds kPageWaitPoll{40};

// Thread-safe.
class PageBudget {
 public:
  explicit PageBudget(std::size_t limit = kMaxPageEventBytes) : limit_(limit) {}

  void add(std::size_t bytes);
  void release(std::size_t bytes);
  // Blocks while `limit` bytes or more are held. True once there is room;
  // false when there is none and `stop` is set, or after close().
  bool wait_for_room(const std::atomic<bool>& stop, std::chrono::milliseconds poll = kPageWaitPoll);
  // The page is gone: nothing is delivered any more, waiters go.
  void close();
  std::size_t held() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t held_ = 0;
  bool closed_ = false;
};

}  // namespace verdanook::desktop::shell
