#include "network/daemon/event.h"

#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace verdanook::network::daemon {

std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& executor) {
  return std::make_shared<EventChannel>(executor, kEventChannelCapacity);
}

bool EventSender::try_send(Event event) const {
  return channel_ && channel_->try_send(asio::error_code{}, std::move(event));
}

asio::awaitable<bool> EventSender::send(Event event) const {
  if (!channel_) co_return false;
  auto [error] = co_await channel_->async_send(asio::error_code{}, std::move(event),
                                               asio::experimental::as_tuple(asio::use_awaitable));
  co_return !error;
}

}  // namespace verdanook::network::daemon
