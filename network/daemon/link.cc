/*
 * Serves one moon's link socket. Each accepted connection gets its own queue in the links' pool,
 * and the routing task learns of it through LinkConnected. A reading loop then offers incoming
 * frames to the event channel, racing a writing loop that drains the queue to the socket.
 * Whichever loop finishes first ends the connection, and its queue is closed before LinkClosed is
 * sent, so the routing task's handle already reads closed when that event arrives. Every started
 * listener takes a fresh instance number, so events left behind by a dropped listener are never
 * taken for its successor's.
 */
#include "network/daemon/link.h"

#include <array>
#include <string>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "network/constants.h"
#include "network/daemon/batched_writer.h"
#include "network/frame_stream.h"

namespace verdanook::network::daemon {
namespace {

// Starts at 1, so no listener gets LinkOrigin's default instance 0; the atomic increment keeps
// concurrent starts distinct.
std::atomic<uint64_t> next_instance{1};

// The loop's result is discarded: a clean end and an error both just end the race.
asio::awaitable<void> reading_half(UnixSocket& connection, LinkOriginRef link, const EventSender& events) {
  (void)co_await read_link_frames(connection, link, events);  // its error is of no use
}

asio::awaitable<bool> serve(UnixSocket& connection, ListenerAbort& abort, LinkOriginRef link, EventSender events) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = events.open_link_queue(connection.get_executor());
  const std::shared_ptr<LinkSender::Channel> frames = opened.first;
  // Events are built before the co_await, never as temporaries inside it:
  // GCC 12 destroys such a temporary while the awaited call still uses it.
  Event announce = LinkConnected{link, std::move(opened.second)};
  const asio::cancellation_slot on_abort = abort.signal.slot();
  // A refused announcement (channel closed or abort signalled) closes the queue and ends the
  // connection with no LinkClosed.
  if (!co_await events.send(std::move(announce), on_abort)) {
    frames->close();
    co_return false;
  }
  // The || operator cancels the other loop once one completes, so a stream end, a bad length, a
  // failed write or the routing task dropping its sender all end both halves.
  co_await (reading_half(connection, link, events) || write_link_frames(connection, *frames));
  // Frames the routing task still puts in are dropped from now on.
  frames->close();
  // On abort the listener is going away, and it sends no LinkClosed for the connection.
  if (abort.requested) co_return false;
  Event farewell = LinkClosed{std::move(link)};
  co_return co_await events.send(std::move(farewell), on_abort);
}

}  // namespace

std::expected<Listener, common::IoError> Listener::start(const asio::any_io_executor& executor,
                                                         std::filesystem::path socket, ZuziLease lease,
                                                         EventSender events) {
  auto origin = std::make_shared<const LinkOrigin>(LinkOrigin{std::move(socket), lease, next_instance++});
  ServeConnection serve_one = [origin, events = std::move(events)](UnixSocket& connection, ListenerAbort& abort) {
    return serve(connection, abort, origin, events);
  };
  auto listening = SocketListener::start(executor, origin->socket, std::string(kLinkOccupied), std::move(serve_one));
  if (!listening) return std::unexpected(listening.error());
  return Listener(std::move(origin), std::move(*listening));
}

asio::awaitable<std::expected<void, common::IoError>> read_link_frames(UnixSocket& connection, LinkOriginRef link,
                                                                       const EventSender& events) {
  std::array<uint8_t, kFrameLengthPrefixSize> prefix{};
  StreamReader in(connection);
  TrafficSource share = events.traffic_source();
  for (;;) {
    // End of stream while reading the prefix is a quiet end; anything else is a stream error.
    if (auto error = co_await in.read_exactly(asio::buffer(prefix))) {
      if (error == asio::error::eof) co_return std::expected<void, common::IoError>{};
      co_return std::unexpected(stream_error(error));
    }
    const auto length = read_frame_length(prefix);
    // An empty length means the prefix was refused, and the connection ends with an error.
    if (!length) co_return std::unexpected(common::IoError::own(std::string(kInvalidLinkFrame)));
    Frame frame(*length);  // exactly the declared size, zero-filled
    if (auto error = co_await in.read_exactly(asio::buffer(frame))) {
      co_return std::unexpected(stream_error(error));
    }
    // Beyond its share the moon loses its own frames, never its neighbours'.
    events.offer(share, link->drops.get(),
                 [&](TrafficTicket place) -> Event { return LinkFrame{link, std::move(frame), std::move(place)}; });
  }
}

asio::awaitable<void> write_link_frames(UnixSocket& connection, LinkSender::Channel& frames) {
  return write_batched<Queued<Frame>>(connection, frames, kLinkWriteBatch,
                                      [](const Queued<Frame>& queued, FrameBatch& batch) {
                                        // The stream carries nothing else; the router only makes frames in bounds.
                                        const Frame& frame = queued.value;
                                        // An out-of-bounds frame is skipped, never written, so the
                                        // stream carries no length that read_link_frames would
                                        // refuse; its place still comes back when the item goes.
                                        if (frame.size() < kMinFrameSize || frame.size() > kMaxFrameSize) return;
                                        batch.begin(frame.size());
                                        batch.add(asio::buffer(frame));
                                      });
}

}  // namespace verdanook::network::daemon
