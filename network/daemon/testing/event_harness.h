// Runs listeners (link.h, relay.h) on a real listener context and lets a
// test take their events one by one, as the routing task would. Test code
// only: every wait is bounded.
//
// Destroy every Listener and Relay made on it before the harness.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/os_error.h"
#include "network/daemon/event.h"
#include "network/daemon/socket_listener.h"

namespace verdanook::network::daemon::testing {

// What a reading loop (read_link_frames, read_relay_messages) did with a
// whole stream: its result and every event it sent, in order.
struct ReadingLoopRun {
  std::expected<void, common::IoError> result;
  std::vector<Event> events;
};
using ReadingLoop =
    std::function<asio::awaitable<std::expected<void, common::IoError>>(UnixSocket&, const EventSender&)>;

// Writes `stream` into one end of a socket pair and closes that end, then
// runs `loop` on the other end to its finish. The stream must fit the
// socket buffer and send fewer events than the channel holds.
ReadingLoopRun run_reading_loop(std::span<const uint8_t> stream, const ReadingLoop& loop);

class EventHarness {
 public:
  // `threads` worker threads run the listener context.
  explicit EventHarness(size_t threads = 2);
  ~EventHarness();
  EventHarness(const EventHarness&) = delete;
  EventHarness& operator=(const EventHarness&) = delete;

  asio::any_io_executor listener_executor() { return listeners_.get_executor(); }
  EventSender sender() const { return EventSender(channel_); }
  const std::shared_ptr<EventChannel>& channel() const { return channel_; }

  // The next event, or nullopt when none arrives within `limit`.
  std::optional<Event> next_event(std::chrono::milliseconds limit);
  // Every event that arrives until none has come for `quiet`.
  std::vector<Event> drain(std::chrono::milliseconds quiet);

 private:
  // Declared so that the listener context (and the tasks holding channel
  // handles) goes first, then the channel, then the context it was made on.
  asio::io_context routing_;
  std::shared_ptr<EventChannel> channel_;
  asio::io_context listeners_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace verdanook::network::daemon::testing
