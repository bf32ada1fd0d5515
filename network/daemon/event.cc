/*
 * Builds the daemon's event channel and the bookkeeping that stops one source from filling it.
 * QueueShares counts waiting places per source under a mutex and, when it has a pool, also adds
 * them to a waiting count the pool shares. take returns a QueuePlace bound to this object and the
 * source, and give_back undoes one take. EventSender wraps a channel that may be null, so its
 * sends fail instead of waiting.
 */
#include "network/daemon/event.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace verdanook::network::daemon {

std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& executor) {
  return std::make_shared<EventChannel>(executor, kEventChannelSlots);
}

std::optional<QueuePlace> QueueShares::take(uint64_t source) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.first == source; });
  const size_t mine = it == sources_.end() ? 0 : it->second;
  // within_fair_share decides from this source's count, the queue total and the capacity; the pool
  // test applies it to this queue's total against the pool's waiting count.
  if (!within_fair_share(mine, total_, capacity_)) return std::nullopt;
  if (pool_ && !within_fair_share(total_, pool_->waiting.load(), pool_capacity_)) return std::nullopt;
  if (it == sources_.end()) {
    sources_.emplace_back(source, 1);
  } else {
    ++it->second;
  }
  ++total_;
  if (pool_) pool_->waiting.fetch_add(1);
  // This object must already be owned by a shared_ptr, or shared_from_this throws.
  return QueuePlace(shared_from_this(), source);
}

void QueueShares::give_back(uint64_t source) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.first == source; });
  // A source with no places is ignored, and total_ and the pool are left untouched.
  if (it == sources_.end()) return;
  if (--it->second == 0) {
    *it = sources_.back();
    sources_.pop_back();
  }
  --total_;
  if (pool_) pool_->waiting.fetch_sub(1);
}

size_t QueueShares::queued() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return total_;
}

size_t QueueShares::queued(uint64_t source) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.first == source; });
  return it == sources_.end() ? 0 : it->second;
}

std::pair<std::shared_ptr<LinkSender::Channel>, LinkSender> EventSender::open_link_queue(
    const asio::any_io_executor& executor) const {
  return LinkSender::open(executor, kLinkChannelCapacity, channel_ ? channel_->link_queues : nullptr, kLinkQueuePool);
}

TrafficSource EventSender::traffic_source() const {
  // Without a channel a fresh count is used, so traffic counted through it reaches no one else.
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
