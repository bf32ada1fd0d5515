/*
 * Implements both ends of the acknowledgement pair, which output_acknowledgment_channel creates
 * around one shared pending atomic and a one-slot channel. acknowledge, on the command side, swaps
 * the pending sequence back to 0 and forwards the sequence through the channel. wait, on the
 * output side, receives until the expected sequence arrives, the stop flag is set, the limit
 * passes or the sender is gone.
 */
#include "apps/desktop/backend/output_ack.h"

#include <algorithm>

namespace verdanook::desktop {

std::expected<void, DesktopError> OutputAcknowledger::acknowledge(uint64_t sequence) {
  uint64_t pending = pending_->load(std::memory_order_acquire);
  // This load gives an early answer only; the compare-and-swap below decides.
  if (pending == 0) return std::unexpected(DesktopError::terminal_ack_unexpected(sequence));
  if (pending != sequence) return std::unexpected(DesktopError::terminal_ack_mismatch(sequence, pending));
  uint64_t found = sequence;
  // If the output thread changed pending after the load, found holds the new value, and the error
  // reports that value.
  if (!pending_->compare_exchange_strong(found, 0, std::memory_order_seq_cst)) {
    if (found == 0) return std::unexpected(DesktopError::terminal_ack_unexpected(sequence));
    return std::unexpected(DesktopError::terminal_ack_mismatch(sequence, found));
  }
  switch (sender_.try_send(sequence)) {
    case common::TrySend::Sent: return {};
    case common::TrySend::Full: {
      uint64_t zero = 0;
      // Pending is restored only if it is still 0, so a retry of the same sequence can succeed. A
      // sequence the output side set meanwhile is left alone.
      pending_->compare_exchange_strong(zero, sequence, std::memory_order_seq_cst);
      return std::unexpected(DesktopError::terminal_ack_queue_full());
    }
    // The receiver is gone, so this reports terminal_stopped, and pending stays 0.
    case common::TrySend::Disconnected: break;
  }
  return std::unexpected(DesktopError::terminal_stopped());
}

AckWait OutputAcknowledgments::wait(const std::atomic<bool>& stop, std::chrono::milliseconds poll,
                                    std::chrono::milliseconds limit, uint64_t expected) {
  const auto start = std::chrono::steady_clock::now();
  while (!stop.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    // Time is counted from the start of the wait. For example, with limit 1000 ms and poll 200 ms,
    // at 900 ms elapsed the receive waits at most 100 ms.
    if (now - start > limit) return AckWait::TimedOut;
    const auto left = start + limit - now;
    auto got = receiver_.recv_for(std::min<std::chrono::steady_clock::duration>(poll, left));
    if (got.status == common::RecvStatus::Value) {
      // Any other sequence is dropped and the loop goes on.
      if (*got.value == expected) return AckWait::Acknowledged;
    } else if (got.status == common::RecvStatus::Disconnected) {
      return AckWait::Closed;
    }
  }
  return AckWait::Stopped;
}

std::pair<OutputAcknowledger, OutputAcknowledgments> output_acknowledgment_channel() {
  // With capacity 1, a second acknowledgement sent before the first is taken reports a full queue.
  auto [tx, rx] = common::channel<uint64_t>(1);
  auto pending = std::make_shared<std::atomic<uint64_t>>(0);
  return {OutputAcknowledger(std::move(tx), pending), OutputAcknowledgments(std::move(rx), pending)};
}

}  // namespace verdanook::desktop
