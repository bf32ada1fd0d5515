// What the link and relay listeners tell the routing task, and the handles
// through which the routing task writes back to their connections.
//
// Every listener task (link.h, relay.h) runs on the listener context and
// reaches the routing task only through the one event channel (1024 slots,
// many senders, one receiver). Connection events use a waiting send and are
// never lost; traffic uses a try-send and is dropped when the channel is
// full, so a slow routing task sheds load instead of stalling connections.
// Each connection's traffic is held to its fair share of the channel
// (TrafficSource), so the load shed is the flooding connection's own.
//
// Each connection has its own bounded channel to its writer (32 frames for
// a link, 128 messages for the relay). The routing task holds the only
// sending handle, received in LinkConnected / RelayConnected; putting a
// value into it makes the connection write it, and dropping the last copy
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

inline constexpr size_t kEventChannelCapacity = 1024;
inline constexpr size_t kLinkChannelCapacity = 32;    // frames
inline constexpr size_t kRelayChannelCapacity = 128;  // (planet, datagram) messages

// One moon Ethernet frame, 54..1294 bytes.
using Frame = std::vector<uint8_t>;

// A WireGuard datagram (32..2048 bytes) with the planet it came from (relay
// to daemon) or is for (daemon to relay).
struct RelayMessage {
  common::Uuid planet;
  std::vector<uint8_t> datagram;
};

// The sending end of one connection's channel. Copies share the channel;
// the last copy to go closes it, which ends the connection's writer (what
// it had not written yet is discarded). Any thread may use it.
template <class T>
class ConnectionSender {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

  ConnectionSender() = default;
  explicit ConnectionSender(std::shared_ptr<Channel> channel) : core_(std::make_shared<Core>(std::move(channel))) {}

  // Hands `value` to the connection without waiting. False, and the value
  // is dropped, when the channel is full or the connection has ended.
  bool try_send(T value) const { return core_ && core_->channel->try_send(asio::error_code{}, std::move(value)); }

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

 private:
  struct Core {
    explicit Core(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { channel->close(); }
    std::shared_ptr<Channel> channel;
  };
  std::shared_ptr<Core> core_;
};

// Where traffic the routing task hands on came from, for the counts of
// what it loses (none: not counted).
struct TrafficOrigin {
  DropCounts* drops = nullptr;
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
// The event channel's traffic (LinkFrame, RelayDatagram) shared fairly
// between the connections it comes from. A connection may put one more
// traffic event in only while it has fewer waiting than the channel has
// room for traffic: alone it can fill half the channel, and with k
// connections flooding each keeps about 1/(k+1) of it, so the channel
// always has room left and a connection sending little never finds it
// full. What a connection sends beyond its share it loses itself.
struct TrafficCount {
  std::atomic<size_t> waiting{0};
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

// The traffic of one connection. Used by that connection's reading loop only.
class TrafficSource {
 public:
  TrafficSource(std::shared_ptr<TrafficCount> channel, size_t capacity)
      : mine_(std::make_shared<TrafficCount>()), channel_(std::move(channel)), capacity_(capacity) {}

  // A place for one more event, or none while this connection has its
  // share waiting. Under contention the count is a moment's view; a few
  // events more or less change nothing.
  std::optional<TrafficTicket> take() {
    const size_t all = channel_->waiting.load();
    const size_t mine = mine_->waiting.load();
    if (all >= capacity_ || mine >= capacity_ - all) return std::nullopt;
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

// The channel, with the count of traffic events in it.
using EventChannelBase = asio::experimental::concurrent_channel<void(asio::error_code, Event)>;
struct EventChannel : EventChannelBase {
  using EventChannelBase::EventChannelBase;
  std::shared_ptr<TrafficCount> traffic = std::make_shared<TrafficCount>();
};

// The event channel (kEventChannelCapacity slots). `executor` is the
// routing task's; receive with channel->async_receive.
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
  // Connection events: waits for room. False when the channel is closed or
  // the wait was cancelled through `abort` (the event is dropped then).
  asio::awaitable<bool> send(Event event, asio::cancellation_slot abort = {}) const;

  const std::shared_ptr<EventChannel>& channel() const { return channel_; }
  // The share of one new connection (a reading loop).
  TrafficSource traffic_source() const;

 private:
  std::shared_ptr<EventChannel> channel_;
};

}  // namespace verdanook::network::daemon
