// The acknowledgement pair shared by terminals and semantic workers: one
// output event in flight at a time, the next emitted only after the page
// acknowledged the previous one.
//
// A channel of capacity 1 carries acknowledged sequence numbers from the
// command thread to the output thread; beside it one atomic `pending` holds
// the sequence of the event in flight, 0 when none. The output thread sets
// it (release) just before each emit; `acknowledge` takes it back to 0 with
// a compare-and-swap, so an acknowledgement counts only for the event
// actually in flight, and only once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "apps/desktop/backend/error.h"
#include "common/channel.h"

namespace verdanook::desktop {

// The command side.
class OutputAcknowledger {
 public:
  OutputAcknowledger(common::Sender<uint64_t> sender, std::shared_ptr<std::atomic<uint64_t>> pending)
      : sender_(std::move(sender)), pending_(std::move(pending)) {}

  // terminal_ack_unexpected when nothing is pending, terminal_ack_mismatch
  // when another sequence is, terminal_ack_queue_full when an earlier
  // acknowledgement was not yet taken, terminal_stopped when the output
  // side has ended.
  std::expected<void, DesktopError> acknowledge(uint64_t sequence);

 private:
  common::Sender<uint64_t> sender_;
  std::shared_ptr<std::atomic<uint64_t>> pending_;
};

enum class AckWait { Acknowledged, Stopped, TimedOut, Closed };

// The output side.
class OutputAcknowledgments {
 public:
  OutputAcknowledgments(common::Receiver<uint64_t> receiver, std::shared_ptr<std::atomic<uint64_t>> pending)
      : receiver_(std::move(receiver)), pending_(std::move(pending)) {}

  // Marks `sequence` as the event in flight; call just before emitting it.
  void set_pending(uint64_t sequence) { pending_->store(sequence, std::memory_order_release); }
  void clear_pending() { pending_->store(0, std::memory_order_seq_cst); }

  // Waits for the acknowledgement of `expected`: other numbers are
  // discarded; the stop flag is looked at every `poll`; after `limit`
  // without it the wait has timed out.
  AckWait wait(const std::atomic<bool>& stop, std::chrono::milliseconds poll, std::chrono::milliseconds limit,
               uint64_t expected);

 private:
  common::Receiver<uint64_t> receiver_;
  std::shared_ptr<std::atomic<uint64_t>> pending_;
};

std::pair<OutputAcknowledger, OutputAcknowledgments> output_acknowledgment_channel();

}  // namespace verdanook::desktop
