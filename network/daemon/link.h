// The link listener: one local moon's link socket, on which its VM host
// speaks the router frame stream (network/frame_stream.h).
//
// Per connection: LinkConnected (waiting send, with the connection's frame
// sender), then the pump, then LinkClosed (waiting send). The pump races a
// reading and a writing loop; the first to finish, for whatever reason,
// ends the connection:
//   - reading: a 4-byte big-endian length N (the stream ending inside it
//     ends the loop quietly), N outside 54..1294 ends it with "invalid
//     virtual NIC frame", then exactly N bytes into a buffer of exactly N
//     bytes, try-sent as LinkFrame (dropped when the event channel is full
//     or the connection already has its share of it waiting, event.h, and
//     counted in the listener's drops);
//     the frame's content is not examined here;
//   - writing: each frame from the connection's queue (1024 frames, shared
//     fairly between the sources of its frames, event.h) as its length and
//     its bytes; the queue closing (the routing task dropped its sender) or
//     a failed write ends it.
// A malformed length, a failed read or write or the end of the stream ends
// only that connection; the listener then accepts the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/os_error.h"
#include "network/daemon/event.h"
#include "network/daemon/socket_listener.h"
#include "network/lease.h"

namespace verdanook::network::daemon {

inline constexpr std::string_view kLinkOccupied = "network endpoint is occupied";
inline constexpr std::string_view kInvalidLinkFrame = "invalid virtual NIC frame";
// The most queued frames one write takes.
inline constexpr size_t kLinkWriteBatch = 32;

class Listener {
 public:
  // Starts serving the link socket at `socket` for `lease` on `executor`
  // (the listener context, which must outlive the Listener). Fails with
  // "network endpoint is occupied" when something other than a socket is
  // at the path, or with the system's error.
  static std::expected<Listener, common::IoError> start(const asio::any_io_executor& executor,
                                                        std::filesystem::path socket, ZuziLease lease,
                                                        EventSender events);

  // Dropping aborts the accept task (no LinkClosed for an open connection)
  // and removes the socket file.
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  const std::filesystem::path& socket() const { return origin_->socket; }
  const ZuziLease& lease() const { return origin_->lease; }
  // Matches the `instance` of this listener's events, and no other's.
  uint64_t instance() const { return origin_->instance; }
  const LinkOriginRef& origin() const { return origin_; }

 private:
  Listener(LinkOriginRef origin, SocketListener socket) : origin_(std::move(origin)), socket_(std::move(socket)) {}

  LinkOriginRef origin_;
  SocketListener socket_;
};

// The reading loop, until the stream ends (success) or a bad length or a
// read failure ends it (the error).
asio::awaitable<std::expected<void, common::IoError>> read_link_frames(UnixSocket& connection, LinkOriginRef link,
                                                                       const EventSender& events);
// The writing loop, until the channel closes or a write fails.
asio::awaitable<void> write_link_frames(UnixSocket& connection, LinkSender::Channel& frames);

}  // namespace verdanook::network::daemon
