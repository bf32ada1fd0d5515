// Reads and writes on a child's descriptors that never wait without bound.
//
// A reader waits in poll(2) on its descriptor together with its own
// eventfd, so another thread can end the wait: quit() ends it now;
// give_up_after(grace) says the peer is gone (the child was reaped), so a
// descriptor that stays silent for `grace` is treated as ended. Otherwise a
// process outside our control that keeps the other end open (an orphan on a
// pseudo-terminal, a grandchild holding a pipe) would hold the reader for
// good.
//
// A bounded write sends to a non-blocking descriptor in slices of at most
// `slice`, looking at a stop flag between them, so a peer that never reads
// cannot hold the writer either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::common {

class ReadWake {
 public:
  static std::expected<std::shared_ptr<ReadWake>, IoError> make();

  void quit();
  void give_up_after(std::chrono::milliseconds grace);

  // One read of up to `size` bytes from `fd`: the count, or 0 at the end of
  // the data (end of file; EIO, which a Linux pty master returns once the
  // last slave descriptor is closed; quit; a silent grace period).
  std::expected<size_t, IoError> read(int fd, char* buffer, size_t size);

  explicit ReadWake(UniqueFd event) : event_(std::move(event)) {}

 private:
  enum Mode { kRun, kGrace, kQuit };
  void signal();

  UniqueFd event_;
  std::atomic<int> mode_{kRun};
  std::atomic<int64_t> grace_ms_{0};
};

enum class WriteOutcome { Written, Stopped };

// Writes all of `data` to the non-blocking `fd` (EINTR retried), waiting
// for room at most `slice` at a time and giving up (Stopped) once `stop` is
// set. EPIPE and the other write errors are returned; a caller writing to a
// pipe blocks SIGPIPE on its thread first.
std::expected<WriteOutcome, IoError> write_all_bounded(int fd, std::string_view data, const std::atomic<bool>& stop,
                                                       std::chrono::milliseconds slice);

// Sets O_NONBLOCK on `fd`.
std::expected<void, IoError> set_nonblocking(int fd);

}  // namespace verdanook::common
