// The writing half of a length-prefixed stream connection, shared by the
// link and relay listeners: items from a channel go out as a 4-byte
// big-endian length and the item's parts. Items already queued behind the
// first go out in the same write (up to a batch size): one system call for
// a burst instead of one per item.
//
// Runs on the connection's strand; ends when the channel closes or a write
// fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "network/constants.h"
#include "network/daemon/socket_listener.h"
#include "network/frame_stream.h"

namespace verdanook::network::daemon {

// The buffers of one batched write. Parts are borrowed: the items they
// point into live until the write is done.
class FrameBatch {
 public:
  explicit FrameBatch(size_t max_items) { prefixes_.reserve(max_items); }

  // Starts an item whose parts add up to `length` bytes (the caller keeps
  // it in bounds).
  void begin(size_t length) {
    prefixes_.push_back(frame_length_prefix(length));
    buffers_.push_back(asio::buffer(prefixes_.back()));
  }
  void add(asio::const_buffer part) { buffers_.push_back(part); }

  void clear() {
    prefixes_.clear();
    buffers_.clear();
  }
  bool empty() const { return buffers_.empty(); }
  const std::vector<asio::const_buffer>& buffers() const { return buffers_; }

 private:
  // Never grows past the reserve, so the buffers' pointers into it hold.
  std::vector<std::array<uint8_t, kFrameLengthPrefixSize>> prefixes_;
  std::vector<asio::const_buffer> buffers_;
};

// Writes what `channel` carries to `connection` in batches of at most
// `max_batch` items. `gather(item, batch)` adds the item (begin, then its
// parts) or leaves out one that may not be written.
template <class Item, class Channel, class Gather>
asio::awaitable<void> write_batched(UnixSocket& connection, Channel& channel, size_t max_batch, Gather gather) {
  constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::vector<Item> items;
  FrameBatch batch(max_batch);
  for (;;) {
    auto [closed, first] = co_await channel.async_receive(as_tuple);
    if (closed) co_return;
    items.clear();
    items.push_back(std::move(first));
    while (items.size() < max_batch && channel.try_receive([&](asio::error_code error, Item item) {
      if (!error) items.push_back(std::move(item));
    })) {
    }
    batch.clear();
    for (const Item& item : items) gather(item, batch);
    if (!batch.empty()) {
      auto [error, written] = co_await asio::async_write(connection, batch.buffers(), as_tuple);
      if (error) co_return;
    }
    // Written items give their places in the queue back now, not when the
    // next one comes.
    items.clear();
  }
}

}  // namespace verdanook::network::daemon
