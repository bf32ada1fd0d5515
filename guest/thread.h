// Named threads whose start failure is a value, each with an explicit small
// stack: the default follows the inherited RLIMIT_STACK, and a huge limit
// would make every thread start fail.
#pragma once

#include <pthread.h>

#include <expected>
#include <functional>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::guest {

// Every thread of the guest programs gets this much stack; their frames are
// small (buffers live on the heap or are a few KiB).
inline constexpr size_t kThreadStackSize = 256 * 1024;

// Starts `body` on a new detached thread named `name`. Linux limits names to
// 15 bytes, so a longer one is cut there; a name the system refuses still
// leaves the thread running. Fails with the pthread_create error. An
// exception escaping `body` ends the process (the program's own code throws
// none). Thread-safe.
std::expected<void, common::IoError> start_detached(std::string_view name, std::function<void()> body);

// A joinable thread; the owner must join() it before it is destroyed.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&& other) noexcept : thread_(other.thread_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  JoinableThread& operator=(JoinableThread&&) = delete;
  JoinableThread(const JoinableThread&) = delete;
  ~JoinableThread();  // ends the process if still joinable, as std::thread does

  // Starts `body` (unnamed). Fails with the pthread_create error.
  static std::expected<JoinableThread, common::IoError> start(std::function<void()> body);
  void join();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace verdanook::guest
