#include "network/daemon/event.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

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
  // Nothing here waits on a clock: poll() runs what is ready, to the end.
  io.poll();
  io.restart();
  ASSERT_TRUE(channel->try_receive([](asio::error_code, Event) {}));
  for (size_t i = 0; i < kEventChannelSlots; ++i) ASSERT_TRUE(events.try_send(RelayClosed{}));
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
  EXPECT_GT(io.poll(), 0u);  // it ran, up to its wait
  EXPECT_EQ(result, -1);     // still waiting for room
  io.restart();
  asio::post(io, [&] { abort.emit(asio::cancellation_type::terminal); });
  io.poll();
  EXPECT_EQ(result, 0);
}

// The channel's traffic shared between connections: a flood holds only its
// share, so a connection sending little always finds a place, and places
// come back when events go (handled or dropped).
TEST(TrafficShare, AFloodKeepsItsShareAndLeavesRoomForOthers) {
  auto channel = std::make_shared<TrafficCount>();
  TrafficSource flood(channel, kEventChannelCapacity);
  std::vector<TrafficTicket> held;
  for (size_t i = 0; i < 10 * kEventChannelCapacity; ++i) {
    if (auto place = flood.take()) held.push_back(std::move(*place));
  }
  EXPECT_EQ(held.size(), kEventChannelCapacity / 2);  // alone: half
  EXPECT_FALSE(flood.take());

  // A second flood gets part of what is left, never all of it.
  TrafficSource second(channel, kEventChannelCapacity);
  std::vector<TrafficTicket> second_held;
  for (size_t i = 0; i < 10 * kEventChannelCapacity; ++i) {
    if (auto place = second.take()) second_held.push_back(std::move(*place));
  }
  EXPECT_EQ(second_held.size(), kEventChannelCapacity / 4);
  EXPECT_LT(channel->waiting.load(), kEventChannelCapacity);

  // A quiet connection still finds a place, again and again.
  TrafficSource quiet(channel, kEventChannelCapacity);
  for (int i = 0; i < 100; ++i) {
    auto place = quiet.take();
    ASSERT_TRUE(place) << i;
  }  // each given back as it goes
  EXPECT_EQ(quiet.waiting(), 0u);

  // Events that go give their places back.
  held.resize(held.size() / 2);
  EXPECT_TRUE(flood.take());
  held.clear();
  second_held.clear();
  EXPECT_EQ(channel->waiting.load(), 0u);
  EXPECT_EQ(flood.waiting(), 0u);
}

// A place travels with its event through the channel and comes back when
// the event is dropped, whether the channel refused it or was taken from.
TEST(TrafficShare, PlacesComeBackWithTheirEvents) {
  asio::io_context io;
  auto channel = make_event_channel(io.get_executor());
  const EventSender events(channel);
  TrafficSource source = events.traffic_source();
  for (size_t i = 0; i < kEventChannelSlots; ++i) ASSERT_TRUE(events.try_send(RelayClosed{}));
  auto place = source.take();
  ASSERT_TRUE(place);
  EXPECT_FALSE(events.try_send(RelayDatagram{common::Uuid{}, {}, std::move(*place)}));  // full: dropped
  EXPECT_EQ(source.waiting(), 0u);
  ASSERT_TRUE(channel->try_receive([](asio::error_code, Event) {}));
  auto again = source.take();
  ASSERT_TRUE(again);
  ASSERT_TRUE(events.try_send(RelayDatagram{common::Uuid{}, {}, std::move(*again)}));
  EXPECT_EQ(source.waiting(), 1u);
  for (size_t i = 0; i < kEventChannelSlots; ++i) {
    if (!channel->try_receive([](asio::error_code, Event) {})) break;
  }
  EXPECT_EQ(source.waiting(), 0u);
  EXPECT_EQ(channel->traffic->waiting.load(), 0u);
}

// A connection's queue shared between the sources of its items as the
// channel is between connections: a flooding source keeps its share, a
// quiet one always finds a place, and places come back as items go.
TEST(QueueShares, AFloodingSourceKeepsItsShareAndLeavesRoomForOthers) {
  auto shares = std::make_shared<QueueShares>(kLinkChannelCapacity);
  auto fill = [&](uint64_t source) {
    std::vector<QueuePlace> held;
    for (size_t i = 0; i < 4 * kLinkChannelCapacity; ++i) {
      if (auto place = shares->take(source)) held.push_back(std::move(*place));
    }
    return held;
  };
  auto flood = fill(1);
  EXPECT_EQ(flood.size(), kLinkChannelCapacity / 2);  // alone: half
  auto second = fill(2);
  EXPECT_EQ(second.size(), kLinkChannelCapacity / 4);
  EXPECT_EQ(shares->queued(1), kLinkChannelCapacity / 2);
  // A quiet source finds a place, again and again, and holds on to a few.
  std::vector<QueuePlace> quiet;
  for (int i = 0; i < 100; ++i) {
    auto place = shares->take(3);
    ASSERT_TRUE(place) << i;
    if (i % 10 == 0) quiet.push_back(std::move(*place));
  }
  EXPECT_EQ(shares->queued(3), 10u);
  EXPECT_FALSE(shares->take(1));
  flood.resize(flood.size() / 2);
  EXPECT_TRUE(shares->take(1));
  flood.clear();
  second.clear();
  quiet.clear();
  EXPECT_EQ(shares->queued(), 0u);
}

// Queues in one pool share it as sources share a queue: a moon that never
// reads holds its share of the pool, not all of it.
TEST(QueueShares, QueuesOfAPoolKeepTheirShareOfIt) {
  constexpr size_t kPool = 512;
  auto pool = std::make_shared<TrafficCount>();
  auto stuck = std::make_shared<QueueShares>(kLinkChannelCapacity, pool, kPool);
  auto also_stuck = std::make_shared<QueueShares>(kLinkChannelCapacity, pool, kPool);
  auto reading = std::make_shared<QueueShares>(kLinkChannelCapacity, pool, kPool);
  std::vector<QueuePlace> held;
  for (auto* queue : {&stuck, &also_stuck}) {
    for (uint64_t source = 1; source <= 8; ++source) {  // many sources: the pool limits
      for (size_t i = 0; i < kLinkChannelCapacity; ++i) {
        if (auto place = (*queue)->take(source)) held.push_back(std::move(*place));
      }
    }
  }
  EXPECT_EQ(stuck->queued(), kPool / 2);
  EXPECT_EQ(also_stuck->queued(), kPool / 4);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(reading->take(9)) << i;
  EXPECT_LT(pool->waiting.load(), kPool);
  held.clear();
  EXPECT_EQ(pool->waiting.load(), 0u);
}

// Through a connection's sender: what it refuses and why, and the places
// of queued items coming back when the items go, taken or discarded with
// the connection.
TEST(QueueShares, ASenderQueuesWithinTheShareAndSaysWhyItRefuses) {
  asio::io_context io;
  auto pool = std::make_shared<TrafficCount>();
  auto [channel, sender] = LinkSender::open(io.get_executor(), 8, pool, kLinkQueuePool);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sender.try_send(Frame(60), 1), Handoff::Queued);
  EXPECT_EQ(sender.try_send(Frame(60), 1), Handoff::OverShare);
  EXPECT_EQ(sender.try_send(Frame(60), 2), Handoff::Queued);
  EXPECT_EQ(sender.shares()->queued(), 5u);
  ASSERT_TRUE(channel->try_receive([](asio::error_code, Queued<Frame>) {}));
  EXPECT_EQ(sender.shares()->queued(), 4u);
  EXPECT_EQ(pool->waiting.load(), 4u);
  auto copy = sender;
  sender.reset();
  EXPECT_EQ(copy.try_send(Frame(60), 3), Handoff::Queued);
  channel->close();  // the connection ends
  EXPECT_EQ(copy.try_send(Frame(60), 3), Handoff::Closed);
  copy.reset();
  channel.reset();  // what it still held goes with it
  EXPECT_EQ(pool->waiting.load(), 0u);
}

}  // namespace
}  // namespace verdanook::network::daemon
