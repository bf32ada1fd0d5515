// A fake relay client: connects to the daemon's relay socket and speaks the
// relay frame stream (a 32-bit big-endian length L, 16 bytes of planet
// identifier, L - 16 bytes of WireGuard datagram). Test code only: every
// wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "network/daemon/testing/stream_client.h"

namespace verdanook::network::daemon::testing {

struct RelayedDatagram {
  common::Uuid planet;
  std::vector<uint8_t> datagram;
};

class FakeRelayClient {
 public:
  static std::expected<FakeRelayClient, common::IoError> connect(const std::string& relay_socket,
                                                                 std::chrono::milliseconds patience);

  // Writes one message for `datagram` from `planet`; its size is not
  // checked, so a test can send what the daemon must refuse.
  std::expected<void, common::IoError> send(const common::Uuid& planet, std::span<const uint8_t> datagram);
  // Writes raw bytes (an empty message is four zero bytes).
  std::expected<void, common::IoError> send_bytes(std::span<const uint8_t> bytes) { return client_.send(bytes); }

  // The next message the daemon writes, within `limit`. A length the daemon
  // must never write (below 48 or above 2064) is reported as Closed.
  std::expected<RelayedDatagram, ReadEnd> read(std::chrono::milliseconds limit);

  bool wait_closed(std::chrono::milliseconds limit) { return client_.wait_closed(limit); }
  bool wait_consumed(std::chrono::milliseconds limit) { return client_.wait_consumed(limit); }
  void close() { client_.close(); }
  int fd() const { return client_.fd(); }

 private:
  explicit FakeRelayClient(StreamClient client) : client_(std::move(client)) {}
  StreamClient client_;
};

}  // namespace verdanook::network::daemon::testing
