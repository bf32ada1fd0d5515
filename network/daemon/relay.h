// The relay listener: the socket on which an outside relay client carries
// WireGuard datagrams to and from planets that cannot be reached directly.
//
// Relay frame stream, both directions: L (32-bit big-endian, the number of
// bytes that follow), 16 bytes of the remote planet's identifier (where the
// datagram comes from, or is for), then L - 16 bytes of one WireGuard
// datagram. From the client, L = 0 is an empty message and skipped, and
// otherwise 48 <= L <= 2064 (a datagram of 32..2048 bytes); any other
// length ends the connection with "invalid encrypted relay frame". The
// daemon writes L = datagram length + 16, never 0.
//
// Per connection: RelayConnected (waiting send, with the connection's
// sender), the pump (reading and writing raced as for a link, link.h), then
// RelayClosed (waiting send). Datagrams are try-sent as RelayDatagram,
// within the connection's share of the event channel (event.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/os_error.h"
#include "network/constants.h"
#include "network/daemon/event.h"
#include "network/daemon/socket_listener.h"
#include "network/wireguard/messages.h"

namespace verdanook::network::daemon {

inline constexpr std::string_view kRelayOccupied = "relay endpoint is occupied";
inline constexpr std::string_view kInvalidRelayFrame = "invalid encrypted relay frame";

inline constexpr size_t kRelayLengthPrefixSize = kFrameLengthPrefixSize;
inline constexpr size_t kPlanetIdSize = 16;
inline constexpr size_t kMinRelayDatagram = wireguard::kKeepaliveSize;  // 32
inline constexpr size_t kMaxRelayDatagram = wireguard::kBufferSize;     // 2048
inline constexpr size_t kMinRelayLength = kPlanetIdSize + kMinRelayDatagram;  // 48
inline constexpr size_t kMaxRelayLength = kPlanetIdSize + kMaxRelayDatagram;  // 2064
// The most queued messages one write takes.
inline constexpr size_t kRelayWriteBatch = 32;

// What a relay length prefix announces: 0 (an empty message), L in
// 48..2064, or nullopt for any other length.
std::optional<size_t> read_relay_length(std::span<const uint8_t, kRelayLengthPrefixSize> prefix);

// The message the daemon writes for `datagram` to or from `planet`
// (prefix ‖ identifier ‖ datagram), or nullopt for a datagram outside
// 32..2048 bytes, which the daemon never writes.
std::optional<std::vector<uint8_t>> relay_stream_message(const common::Uuid& planet, std::span<const uint8_t> datagram);

class Relay {
 public:
  // Starts serving the relay socket at `socket` on `executor` (the listener
  // context, which must outlive the Relay). Fails with "relay endpoint is
  // occupied" when something other than a socket is at the path, or with
  // the system's error. What the client's messages lose goes to `drops`.
  static std::expected<Relay, common::IoError> start(const asio::any_io_executor& executor,
                                                     const std::filesystem::path& socket, EventSender events,
                                                     std::shared_ptr<DropCounts> drops = nullptr);

  // Dropping aborts the accept task (no RelayClosed for an open connection)
  // and removes the socket file.
  Relay(Relay&&) noexcept = default;
  Relay& operator=(Relay&&) noexcept = default;

  const std::filesystem::path& socket() const { return socket_.path(); }

 private:
  explicit Relay(SocketListener socket) : socket_(std::move(socket)) {}

  SocketListener socket_;
};

// The reading loop, until the stream ends between messages (success) or a
// bad length or a read failure ends it (the error).
asio::awaitable<std::expected<void, common::IoError>> read_relay_messages(UnixSocket& connection,
                                                                          const EventSender& events);
// The writing loop, until the channel closes or a write fails.
asio::awaitable<void> write_relay_messages(UnixSocket& connection, RelaySender::Channel& messages);

}  // namespace verdanook::network::daemon
