// The few QEMU monitor (QMP) exchanges the backend needs, over the
// monitor's socket: one JSON object per line each way. Events QEMU sends
// in between are skipped. Every wait is bounded by the caller's deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vm-host/vzl/error.h"

namespace verdanook::vzl::qemu {

using Deadline = std::chrono::steady_clock::time_point;

class QmpChannel {
 public:
  explicit QmpChannel(int fd) : fd_(fd) {}

  // Reads the greeting and leaves capability negotiation.
  Result<void> open(Deadline deadline);
  // Runs `command` (no arguments) and waits for its answer: an "error"
  // answer is the error with QEMU's description.
  Result<void> execute(std::string_view command, Deadline deadline);

  // The next message that is not an event, as its line.
  Result<std::string> nextReply(Deadline deadline);

 private:
  Result<std::string> nextLine(Deadline deadline);

  int fd_;
  std::string buffer_;
};

// The description of a QMP message, when it is an "error" answer; empty
// when it is anything else. For tests.
std::string qmpErrorOf(std::string_view line);
// Whether the line is an event (a message with an "event" member).
bool qmpIsEvent(std::string_view line);

}  // namespace verdanook::vzl::qemu
