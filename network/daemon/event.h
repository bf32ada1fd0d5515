// What the link and relay listeners tell the routing task, and the handles
// through which the routing task writes back to their connections.
//
// Every listener task (link.h, relay.h) runs on the listener context and
// reaches the routing task only through the one event channel (1024 places
// for traffic, many senders, one receiver). Connection events use a waiting
// send and are never lost; traffic uses a try-send and is dropped when the
// channel is full, so a slow routing task sheds load instead of stalling
// connections. Each connection's traffic is held to its fair share of the
// channel (TrafficSource), so the load shed is the flooding connection's
// own. Connection events have room of their own beside the traffic, so
// traffic within its share always finds a slot.
//
// Each connection has its own bounded queue to its writer (1024 frames for
// a link, 256 messages for the relay), shared fairly in the same way
// between the sources that feed it (QueueShares): a connection that floods
// one moon fills only its share of that moon's queue, and a connection
// sending that moon little still finds room, even when the routing task
// hands on a burst after a stall while the writer does not run. The queues
// of all links share one pool of frames the same way, which bounds the
// memory that moons that never read can hold. The routing task holds the
// only sending handle, received in LinkConnected / RelayConnected; putting
// a value into it makes the connection write it, and dropping the last copy
// of the handle ends the connection's writing half and with it the
// connection.
//
// Link events carry the listener's instance number: a listener that was
// dropped can still have events in the channel (a closing event whose
// waiting send was already taken into the channel when the drop cancelled
// it), and a new listener at the same path and lease must not take them
// for its own (a stale LinkClosed would otherwise remove the new
// connection's sender). Closing events are also matched against the
// handle held: they count only once that handle's connection has ended.
//
// Lifetime: the channels hold a service of the context they were made on.
// Destroy the listener context (which destroys the tasks holding channel
// handles) before the routing context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/uuid.h"
#include "network/daemon/drops.h"
#include "network/lease.h"

namespace verdanook::network::daemon {

// Traffic events the channel holds.
inline constexpr size_t kEventChannelCapacity = 1024;
// Slots beside the traffic for connection events: each listener has at most
// one waiting (at most 256 links and the relay), with a margin for
// listeners just dropped whose cancelled send had already gone in.
inline constexpr size_t kConnectionEventRoom = 320;
inline constexpr size_t kEventChannelSlots = kEventChannelCapacity + kConnectionEventRoom;
// A link connection's queue, in frames: a source alone may fill half of it,
// as much as it may have waiting in the event channel, so a burst the
// channel took in also fits here.
inline constexpr size_t kLinkChannelCapacity = 1024;
// Frames queued for all link connections together (about 11 MB at most).
inline constexpr size_t kLinkQueuePool = 8192;
// The relay connection's queue, in (planet, datagram) messages.
inline constexpr size_t kRelayChannelCapacity = 256;

// One moon Ethernet frame, 54..1294 bytes.
using Frame = std::vector<uint8_t>;

// A WireGuard datagram (32..2048 bytes) with the planet it came from (relay
// to daemon) or is for (daemon to relay).
struct RelayMessage {
  common::Uuid planet;
  std::vector<uint8_t> datagram;
};

// The fair-share rule of every bounded pool here: a holder may take one
// more place while it holds fewer than the places still free. Alone it gets
// half the pool, with k holders each keeping all it can each gets about
// 1/(k+1), so the pool always has room left and a holder taking little
// always finds a place. What a holder wants beyond its share it loses.
constexpr bool within_fair_share(size_t mine, size_t all, size_t capacity) {
  return all < capacity && mine < capacity - all;
}

// A count of places taken; shared with the places that give it back.
struct TrafficCount {
  std::atomic<size_t> waiting{0};
};

class QueuePlace;

// One connection's writer queue shared between the sources that feed it
// (within_fair_share over its capacity, per source), and with the other
// queues of a pool (the same rule, per queue) when it belongs to one.
// Sources are numbered by the routing task (TrafficOrigin). Thread-safe.
class QueueShares : public std::enable_shared_from_this<QueueShares> {
 public:
  explicit QueueShares(size_t capacity, std::shared_ptr<TrafficCount> pool = nullptr, size_t pool_capacity = 0)
      : capacity_(capacity), pool_(std::move(pool)), pool_capacity_(pool_capacity) {}

  // A place for one more item of `source`, or none while the source has
  // its share queued here or this queue its share of the pool.
  std::optional<QueuePlace> take(uint64_t source);
  size_t queued() const;
  size_t queued(uint64_t source) const;

 private:
  friend class QueuePlace;
  void give_back(uint64_t source);

  const size_t capacity_;
  const std::shared_ptr<TrafficCount> pool_;
  const size_t pool_capacity_;
  mutable std::mutex mutex_;
  size_t total_ = 0;
  std::vector<std::pair<uint64_t, size_t>> sources_;  // those with items queued
};

// One queued item's place, given back when the item is gone (written, or
// discarded with the connection).
class QueuePlace {
 public:
  QueuePlace() = default;  // none (a channel's empty value)
  QueuePlace(std::shared_ptr<QueueShares> shares, uint64_t source) : shares_(std::move(shares)), source_(source) {}
  QueuePlace(QueuePlace&& other) noexcept = default;
  QueuePlace& operator=(QueuePlace&& other) noexcept {
    if (this != &other) {
      give_back();
      shares_ = std::move(other.shares_);
      source_ = other.source_;
    }
    return *this;
  }
  QueuePlace(const QueuePlace&) = delete;
  QueuePlace& operator=(const QueuePlace&) = delete;
  ~QueuePlace() { give_back(); }

 private:
  void give_back() {
    if (shares_) shares_->give_back(source_);
    shares_.reset();
  }
  std::shared_ptr<QueueShares> shares_;
  uint64_t source_ = 0;
};

// An item in a connection's queue, with its place.
template <class T>
struct Queued {
  T value;
  QueuePlace place;
};

// What became of an item handed to a connection.
enum class Handoff : uint8_t {
  Queued,     // the connection writes it
  OverShare,  // dropped: its source had its share queued (or the queue its share of the pool)
  Closed,     // dropped: the connection has ended
};

// The sending end of one connection's queue. Copies share the queue; the
// last copy to go closes it, which ends the connection's writer (what it
// had not written yet is discarded). Any thread may use it.
template <class T>
class ConnectionSender {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Queued<T>)>;

  ConnectionSender() = default;
  // A handle of its own to `channel` (which holds a slot for every place
  // of `shares`): when it goes, the channel closes, whatever other handles
  // there are. The listener makes one per connection.
  ConnectionSender(std::shared_ptr<Channel> channel, std::shared_ptr<QueueShares> shares)
      : core_(std::make_shared<Core>(std::move(channel), std::move(shares))) {}

  // A new connection's channel, made on `executor` for `capacity` items
  // (shared as QueueShares says, in `pool` when given), and the first
  // sending handle to it.
  static std::pair<std::shared_ptr<Channel>, ConnectionSender> open(const asio::any_io_executor& executor,
                                                                    size_t capacity,
                                                                    std::shared_ptr<TrafficCount> pool = nullptr,
                                                                    size_t pool_capacity = 0) {
    auto channel = std::make_shared<Channel>(executor, capacity);
    auto shares = std::make_shared<QueueShares>(capacity, std::move(pool), pool_capacity);
    ConnectionSender sender(channel, std::move(shares));
    return {std::move(channel), std::move(sender)};
  }

  // Hands `value`, from `source`, to the connection without waiting.
  Handoff try_send(T value, uint64_t source = 0) const {
    if (!core_ || !core_->channel->is_open()) return Handoff::Closed;
    auto place = core_->shares->take(source);
    if (!place) return Handoff::OverShare;
    // The channel has a slot for every place, so only closing refuses it.
    if (core_->channel->try_send(asio::error_code{}, Queued<T>{std::move(value), std::move(*place)})) {
      return Handoff::Queued;
    }
    return core_->channel->is_open() ? Handoff::OverShare : Handoff::Closed;
  }

  // False once the connection has ended (or for an empty handle). A
  // connection closes its channel before it announces its end, so a
  // closing event for a handle that is still open belongs to another
  // connection.
  bool is_open() const { return core_ && core_->channel->is_open(); }

  // Drops this copy now.
  void reset() { core_.reset(); }
  explicit operator bool() const { return core_ != nullptr; }
  // Whether two handles reach the same connection.
  bool same_connection(const ConnectionSender& other) const { return core_ == other.core_; }
  // The queue's accounts (tests).
  const QueueShares* shares() const { return core_ ? core_->shares.get() : nullptr; }

 private:
  struct Core {
    Core(std::shared_ptr<Channel> c, std::shared_ptr<QueueShares> s) : channel(std::move(c)), shares(std::move(s)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { channel->close(); }
    std::shared_ptr<Channel> channel;
    std::shared_ptr<QueueShares> shares;
  };
  std::shared_ptr<Core> core_;
};

// Where traffic the routing task hands on came from: its source in the
// destination's queue, and the counts of what it loses (none: not counted).
// Link sources are numbered by their listener's instance; other planets'
// by kPeerSources and their tunnel index; 0 is everything else.
struct TrafficOrigin {
  static constexpr uint64_t kPeerSources = uint64_t{1} << 63;
  DropCounts* drops = nullptr;
  uint64_t source = 0;
  void dropped(Drop why) const {
    if (drops) drops->add(why);
  }
};

using LinkSender = ConnectionSender<Frame>;
using RelaySender = ConnectionSender<RelayMessage>;

// The link a listener serves, shared by all of its events.
struct LinkOrigin {
  std::filesystem::path socket;  // the link socket path, as configured
  ZuziLease lease;
  uint64_t instance = 0;  // unique per started Listener in this process
  // What its moons' frames lost, wherever they were dropped.
  std::shared_ptr<DropCounts> drops = std::make_shared<DropCounts>();
};
using LinkOriginRef = std::shared_ptr<const LinkOrigin>;

// A moon connected to the link socket (waiting send).
struct LinkConnected {
  LinkOriginRef link;
  LinkSender sender;
};
// One traffic event's place in the channel, given back when the event is
// gone (handled, or dropped anywhere).
class TrafficTicket {
 public:
  TrafficTicket() = default;
  TrafficTicket(std::shared_ptr<TrafficCount> source, std::shared_ptr<TrafficCount> channel)
      : source_(std::move(source)), channel_(std::move(channel)) {}
  TrafficTicket(TrafficTicket&&) noexcept = default;
  TrafficTicket& operator=(TrafficTicket&& other) noexcept {
    if (this != &other) {
      give_back();
      source_ = std::move(other.source_);
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  TrafficTicket(const TrafficTicket&) = delete;
  TrafficTicket& operator=(const TrafficTicket&) = delete;
  ~TrafficTicket() { give_back(); }

 private:
  void give_back() {
    if (source_) source_->waiting.fetch_sub(1);
    if (channel_) channel_->waiting.fetch_sub(1);
    source_.reset();
    channel_.reset();
  }
  std::shared_ptr<TrafficCount> source_;
  std::shared_ptr<TrafficCount> channel_;
};

// The event channel's traffic (LinkFrame, RelayDatagram) shared fairly
// (within_fair_share) between the connections it comes from: the traffic of
// one connection. Used by that connection's reading loop only.
class TrafficSource {
 public:
  TrafficSource(std::shared_ptr<TrafficCount> channel, size_t capacity)
      : mine_(std::make_shared<TrafficCount>()), channel_(std::move(channel)), capacity_(capacity) {}

  // A place for one more event, or none while this connection has its
  // share waiting. Under contention the count is a moment's view; a few
  // events more or less change nothing.
  std::optional<TrafficTicket> take() {
    if (!within_fair_share(mine_->waiting.load(), channel_->waiting.load(), capacity_)) return std::nullopt;
    mine_->waiting.fetch_add(1);
    channel_->waiting.fetch_add(1);
    return TrafficTicket(mine_, channel_);
  }
  size_t waiting() const { return mine_->waiting.load(); }

 private:
  std::shared_ptr<TrafficCount> mine_;
  std::shared_ptr<TrafficCount> channel_;
  size_t capacity_;
};

// A frame arrived on the link connection: 54..1294 bytes, content not
// examined (try-send).
struct LinkFrame {
  LinkOriginRef link;
  Frame frame;
  TrafficTicket place;  // none when sent by other means than a reading loop
};
// The link connection ended (waiting send).
struct LinkClosed {
  LinkOriginRef link;
};
// The relay client connected (waiting send).
struct RelayConnected {
  RelaySender sender;
};
// A relay message arrived (try-send).
struct RelayDatagram {
  common::Uuid planet;
  std::vector<uint8_t> datagram;  // 32..2048 bytes
  TrafficTicket place;
};
// The relay connection ended (waiting send).
struct RelayClosed {};

using Event = std::variant<LinkConnected, LinkFrame, LinkClosed, RelayConnected, RelayDatagram, RelayClosed>;

// The channel, with the count of traffic events in it, and the pool the
// link connections' queues share (every listener reaches the channel).
using EventChannelBase = asio::experimental::concurrent_channel<void(asio::error_code, Event)>;
struct EventChannel : EventChannelBase {
  using EventChannelBase::EventChannelBase;
  std::shared_ptr<TrafficCount> traffic = std::make_shared<TrafficCount>();
  std::shared_ptr<TrafficCount> link_queues = std::make_shared<TrafficCount>();
};

// The event channel (kEventChannelSlots slots, kEventChannelCapacity of
// them for traffic). `executor` is the routing task's; receive with
// channel->async_receive.
std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& executor);

// A sending end of the event channel, as the listeners hold it. Copies are
// cheap and share the channel. Any thread may use it.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

  // Traffic: false, and the event is dropped, when the channel is full or
  // closed.
  bool try_send(Event event) const;
  // Traffic from a reading loop: sent within the connection's share, else
  // dropped and counted in `drops` (when given). `make` builds the event
  // around its place.
  template <class Make>
  void offer(TrafficSource& share, DropCounts* drops, Make make) const {
    auto place = share.take();
    if (!place) {
      if (drops) drops->add(Drop::Share);
    } else if (!try_send(make(std::move(*place))) && drops) {
      drops->add(Drop::Events);
    }
  }
  // Connection events: waits for room. False when the channel is closed or
  // the wait was cancelled through `abort` (the event is dropped then).
  asio::awaitable<bool> send(Event event, asio::cancellation_slot abort = {}) const;

  const std::shared_ptr<EventChannel>& channel() const { return channel_; }
  // The share of one new connection (a reading loop).
  TrafficSource traffic_source() const;
  // A new link connection's channel and sender, its queue in the links' pool.
  std::pair<std::shared_ptr<LinkSender::Channel>, LinkSender> open_link_queue(
      const asio::any_io_executor& executor) const;

 private:
  std::shared_ptr<EventChannel> channel_;
};

}  // namespace verdanook::network::daemon
