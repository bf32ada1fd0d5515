/*
 * Serves the relay socket one connection at a time. Each connection opens a fresh outbound channel
 * and announces it with RelayConnected. A reader that turns length-prefixed messages into
 * RelayDatagram events then races a batched writer that drains the channel into the socket, and
 * RelayClosed follows unless the listener is aborting. The reader checks each length before it
 * allocates and skips zero-length messages. relay_stream_message and the writer both skip
 * datagrams outside the writable range, so the daemon never writes a length its own reader would
 * reject.
 */
#include "network/daemon/relay.h"

#include <algorithm>
#include <string>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "network/daemon/batched_writer.h"
#include "network/frame_stream.h"

namespace verdanook::network::daemon {
namespace {

// Bounds the datagram alone, without the 16-byte identifier: 32..2048 bytes, the range a valid
// prefix of 48..2064 leaves after the identifier.
bool writable(std::span<const uint8_t> datagram) {
  return datagram.size() >= kMinRelayDatagram && datagram.size() <= kMaxRelayDatagram;
}

// Reads prefix, identifier, then datagram, in that order. End of stream while reading a prefix
// counts as success; end of stream inside the identifier or datagram comes back as a stream error.
asio::awaitable<std::expected<void, common::IoError>> read_relay(UnixSocket& connection, const EventSender& events,
                                                                 DropCounts* drops) {
  std::array<uint8_t, kRelayLengthPrefixSize> prefix{};
  StreamReader in(connection);
  TrafficSource share = events.traffic_source();
  for (;;) {
    if (auto error = co_await in.read_exactly(asio::buffer(prefix))) {
      if (error == asio::error::eof) co_return std::expected<void, common::IoError>{};
      co_return std::unexpected(stream_error(error));
    }
    // The length is checked before anything is allocated, so a prefix of 0xFFFFFFFF fails here
    // with no buffer made.
    const auto length = read_relay_length(prefix);
    if (!length) co_return std::unexpected(common::IoError::own(std::string(kInvalidRelayFrame)));
    if (*length == 0) continue;  // an empty message: nothing follows
    std::array<uint8_t, kPlanetIdSize> planet{};
    // L is at least 48 here, so the subtraction cannot wrap: L = 164 gives a 148-byte datagram.
    std::vector<uint8_t> datagram(*length - kPlanetIdSize);  // exactly the declared size, zero-filled
    if (auto error = co_await in.read_exactly(asio::buffer(planet))) co_return std::unexpected(stream_error(error));
    if (auto error = co_await in.read_exactly(asio::buffer(datagram))) co_return std::unexpected(stream_error(error));
    // The datagram vector is declared inside the loop, so moving it into the event leaves the next
    // message a fresh buffer. `share` is this connection's traffic source, and `drops` may be
    // null.
    events.offer(share, drops, [&](TrafficTicket place) -> Event {
      return RelayDatagram{common::Uuid(planet), std::move(datagram), std::move(place)};
    });
  }
}

// Whatever ends reading (end of stream, a bad length, a failed read) only finishes this side of
// the race in serve.
asio::awaitable<void> reading_half(UnixSocket& connection, const EventSender& events, DropCounts* drops) {
  (void)co_await read_relay(connection, events, drops);  // its error is of no use
}

// Returns false when the announcement could not be sent or the listener is aborting, and otherwise
// the result of sending RelayClosed.
asio::awaitable<bool> serve(UnixSocket& connection, ListenerAbort& abort, EventSender events, DropCounts* drops) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = RelaySender::open(connection.get_executor(), kRelayChannelCapacity);
  const std::shared_ptr<RelaySender::Channel> messages = opened.first;
  // Built before the co_await, never as a temporary inside it (link.cc).
  Event announce = RelayConnected{std::move(opened.second)};
  const asio::cancellation_slot on_abort = abort.signal.slot();
  // If the announcement is not delivered, the channel is closed so any sender still held reports
  // not open.
  if (!co_await events.send(std::move(announce), on_abort)) {
    messages->close();
    co_return false;
  }
  // The first half to finish cancels the other. A bad length or end of stream stops writing, and
  // the channel closing once every sender is gone stops reading.
  co_await (reading_half(connection, events, drops) || write_relay_messages(connection, *messages));
  messages->close();
  // An aborting listener gets no RelayClosed; the connection simply ends.
  if (abort.requested) co_return false;
  Event farewell = RelayClosed{};
  co_return co_await events.send(std::move(farewell), on_abort);
}

}  // namespace

std::optional<size_t> read_relay_length(std::span<const uint8_t, kRelayLengthPrefixSize> prefix) {
  const uint32_t length = length_prefix_value(prefix);
  // Zero passes as an empty message. Otherwise, for example, 48 and 2064 pass while 47 and 2065
  // give nullopt.
  if (length == 0 || (length >= kMinRelayLength && length <= kMaxRelayLength)) return length;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> relay_stream_message(const common::Uuid& planet,
                                                         std::span<const uint8_t> datagram) {
  if (!writable(datagram)) return std::nullopt;
  // For a 148-byte datagram the prefix holds 164, and the message is 4 + 16 + 148 = 168 bytes.
  const auto prefix = frame_length_prefix(kPlanetIdSize + datagram.size());
  std::vector<uint8_t> message(kRelayLengthPrefixSize + kPlanetIdSize + datagram.size());
  auto at = std::copy(prefix.begin(), prefix.end(), message.begin());
  at = std::copy(planet.bytes().begin(), planet.bytes().end(), at);
  std::copy(datagram.begin(), datagram.end(), at);
  return message;
}

std::expected<Relay, common::IoError> Relay::start(const asio::any_io_executor& executor,
                                                   const std::filesystem::path& socket, EventSender events,
                                                   std::shared_ptr<DropCounts> drops) {
  // The callback owns `events` and `drops`, so they last as long as the listener. Each connection
  // gets its own copy of `events` and a borrowed pointer to `drops`.
  ServeConnection serve_one = [events = std::move(events), drops = std::move(drops)](UnixSocket& connection,
                                                                                     ListenerAbort& abort) {
    return serve(connection, abort, events, drops.get());
  };
  auto listening = SocketListener::start(executor, socket, std::string(kRelayOccupied), std::move(serve_one));
  if (!listening) return std::unexpected(listening.error());
  return Relay(std::move(*listening));
}

asio::awaitable<std::expected<void, common::IoError>> read_relay_messages(UnixSocket& connection,
                                                                          const EventSender& events) {
  // With no drop counts, lost datagrams are not counted anywhere.
  return read_relay(connection, events, nullptr);
}

asio::awaitable<void> write_relay_messages(UnixSocket& connection, RelaySender::Channel& messages) {
  // Takes up to kRelayWriteBatch queued messages per write. Each is framed with length 16 + N,
  // then the identifier, then the datagram; an unwritable datagram adds nothing to the batch.
  return write_batched<Queued<RelayMessage>>(connection, messages, kRelayWriteBatch,
                                             [](const Queued<RelayMessage>& queued, FrameBatch& batch) {
                                               const RelayMessage& message = queued.value;
                                               if (!writable(message.datagram)) return;
                                               batch.begin(kPlanetIdSize + message.datagram.size());
                                               batch.add(asio::buffer(message.planet.bytes()));
                                               batch.add(asio::buffer(message.datagram));
                                             });
}

}  // namespace verdanook::network::daemon
