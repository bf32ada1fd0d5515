/*
 * Lets tests drive the daemon's event-producing code without the real routing task.
 * run_reading_loop pushes a fixed byte stream through a socket pair into one reading loop and
 * collects what that loop sent on a fresh event channel. EventHarness keeps a listener io_context
 * running on worker threads and lets the test poll a shared channel with deadlines. The routing
 * context each channel is made on is never run here, and events are taken out only with
 * try_receive.
 */
#include "network/daemon/testing/event_harness.h"

#include <sys/socket.h>

#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>

namespace verdanook::network::daemon::testing {

ReadingLoopRun run_reading_loop(std::span<const uint8_t> stream, const ReadingLoop& loop) {
  asio::io_context routing;
  // The channel is bound to a routing context that never runs, so events stay queued until the
  // drain after the loop ends.
  auto channel = make_event_channel(routing.get_executor());
  asio::io_context io;
  UnixSocket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  // The whole stream goes out in one send before the loop starts, so a short write means it did
  // not fit the socket buffer. MSG_NOSIGNAL turns a broken pipe into an error return instead of a
  // signal.
  if (!stream.empty() &&
      ::send(peer.native_handle(), stream.data(), stream.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(stream.size())) {
    std::abort();  // the caller broke the contract: the stream must fit the buffer
  }
  // Closing the writing end makes the loop see end of stream after the last byte, so it finishes
  // instead of waiting for more.
  peer.close();

  std::optional<std::expected<void, common::IoError>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const EventSender events(channel);
        // The coroutine captures locals by reference; io.run below returns only after it
        // completes, so they outlive it.
        result = co_await loop(ours, events);
      },
      asio::detached);
  io.run();
  if (!result) std::abort();  // the loop cannot stop without finishing

  ReadingLoopRun run{std::move(*result), {}};
  // try_receive returns false once the channel is empty, which ends the drain; events come out in
  // the order the loop sent them.
  while (channel->try_receive([&](asio::error_code, Event event) { run.events.push_back(std::move(event)); })) {
  }
  return run;
}

EventHarness::EventHarness(size_t threads)
    : channel_(make_event_channel(routing_.get_executor())), work_(listeners_.get_executor()) {
  // work_ keeps run from returning while the listener context has no work yet, so the threads stay
  // up until the destructor.
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { listeners_.run(); });
}

EventHarness::~EventHarness() {
  // Releasing the guard, then stopping, lets every thread leave run so that join cannot hang;
  // handlers still queued are abandoned.
  work_.reset();
  listeners_.stop();
  for (auto& thread : threads_) thread.join();
}

std::optional<Event> EventHarness::next_event(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<Event> event;
    channel_->try_receive([&](asio::error_code error, Event value) {
      if (!error) event = std::move(value);
    });
    if (event || std::chrono::steady_clock::now() >= deadline) return event;
    // Nothing waits on the channel, so the loop polls it every millisecond; the event is checked
    // before the deadline, so one that arrives at the limit is still taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Each next_event call starts a new quiet window, so drain ends only after `quiet` passes with
// nothing arriving; a steady stream keeps it going.
std::vector<Event> EventHarness::drain(std::chrono::milliseconds quiet) {
  std::vector<Event> events;
  while (auto event = next_event(quiet)) events.push_back(std::move(*event));
  return events;
}

}  // namespace verdanook::network::daemon::testing
