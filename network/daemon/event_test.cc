#include "network/daemon/event.h"

#include <atomic>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace verdanook::network::daemon {
namespace {

TEST(EventSender, AWaitingSendEndsWhenItsAbortSlotIsSignalled) {
  asio::io_context routing;
  auto channel = make_event_channel(routing.get_executor());
  const EventSender events(channel);
  asio::io_context io;
  asio::cancellation_signal abort;
  std::atomic<int> result{-1};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Event event = LinkConnected{};
        const asio::cancellation_slot slot = abort.slot();
        co_await events.send(std::move(event), slot);
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  ASSERT_TRUE(channel->try_receive([](asio::error_code, Event) {}));
  for (size_t i = 0; i < kEventChannelCapacity; ++i) ASSERT_TRUE(events.try_send(RelayClosed{}));
  EXPECT_FALSE(events.try_send(RelayClosed{}));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Event event = LinkClosed{};
        const asio::cancellation_slot slot = abort.slot();
        const bool sent = co_await events.send(std::move(event), slot);
        result = sent ? 1 : 0;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, -1);  // still waiting for room
  io.restart();
  asio::post(io, [&] { abort.emit(asio::cancellation_type::terminal); });
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace verdanook::network::daemon
