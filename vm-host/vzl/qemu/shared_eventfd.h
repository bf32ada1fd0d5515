// The eventfds QEMU passes for each ring: the kick (the driver has queued
// buffers), the call (we have used some) and the error (the ring broke).
// They arrive by SCM_RIGHTS and share their open file with QEMU, which may
// be in its guest's hands. So:
//
// - checkEventfd() takes an eventfd in its ordinary mode and nothing else:
//   not a pipe whose reader is gone (a write raises SIGPIPE), a timerfd or
//   a semaphore eventfd that never stops being readable, a memfd that grows
//   by each write. The kernel says what a descriptor is in
//   /proc/self/fdinfo: an eventfd has an "eventfd-count:" line, and newer
//   kernels add "eventfd-semaphore:". Where that line is missing the mode
//   cannot be told, which is harmless: nothing of ours reads an eventfd.
// - Nothing depends on the file's flags, which QEMU can change at any time.
//   A kick is watched edge-triggered and never read: each write to an
//   eventfd wakes its watchers once, whatever its count. Calls and errors
//   are written by an EventfdWriter.
//
// An EventfdWriter adds 1 to eventfds on a thread of its own. A write to an
// eventfd blocks while its count is full and the file is not non-blocking,
// and no write call ignores that flag for an eventfd (RWF_NOWAIT is
// refused), so QEMU can make any write block: fill the count and clear the
// flag between our look and our write. The device's thread therefore only
// hands the descriptor over; the writer skips a full count (the driver has
// its signal already), and if it loses that race it alone waits, until
// the count is read. Stopping it reads the count itself to free such a
// write (QEMU is gone by then), and leaves a write still stuck after
// kWriterStopPatience behind with what it holds.
#pragma once

#include <memory>
#include <thread>

#include "common/unique_fd.h"
#include "vm-host/vzl/error.h"

namespace verdanook::vzl::qemu {

// A ring's call or error eventfd, held by the ring and by the writer while
// a write to it is owed.
using SharedEventfd = std::shared_ptr<const common::UniqueFd>;

// Whether `fd` is an eventfd that is not in semaphore mode; else the
// reason. Any thread.
Result<void> checkEventfd(int fd);

class EventfdWriter {
 public:
  // Fails when the thread cannot be started.
  static Result<std::unique_ptr<EventfdWriter>> start();
  // Stops the thread (see above); never waits longer than the patience.
  ~EventfdWriter();
  EventfdWriter(const EventfdWriter&) = delete;
  EventfdWriter& operator=(const EventfdWriter&) = delete;

  // Adds 1 to `eventfd`'s count soon. Any thread; never blocks.
  void signal(SharedEventfd eventfd);

  struct State;
  explicit EventfdWriter(std::shared_ptr<State> state);  // private to start()

 private:
  std::shared_ptr<State> state_;  // shared with a thread left behind
  std::thread thread_;
};

}  // namespace verdanook::vzl::qemu
