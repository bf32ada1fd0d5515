#include "network/daemon/event.h"

#include <tuple>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace verdanook::network::daemon {

std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& executor) {
  return std::make_shared<EventChannel>(executor, kEventChannelCapacity);
}

TrafficSource EventSender::traffic_source() const {
  return TrafficSource(channel_ ? channel_->traffic : std::make_shared<TrafficCount>(), kEventChannelCapacity);
}

bool EventSender::try_send(Event event) const {
  return channel_ && channel_->try_send(asio::error_code{}, std::move(event));
}

asio::awaitable<bool> EventSender::send(Event event, asio::cancellation_slot abort) const {
  if (!channel_) co_return false;
  // A slot of our own rather than the coroutine's: cancelling the
  // coroutine did not reliably reach a send waiting on the channel.
  // No temporaries inside the co_await (see link.cc).
  auto token = asio::bind_cancellation_slot(abort, asio::experimental::as_tuple(asio::use_awaitable));
  const asio::error_code none;
  auto [error] = co_await channel_->async_send(none, std::move(event), std::move(token));
  co_return !error;
}

}  // namespace verdanook::network::daemon
