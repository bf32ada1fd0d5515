// A fake VM host: connects to a moon's link socket and speaks the router
// frame stream (a 32-bit big-endian length, then one Ethernet frame), as the
// real VM host does. Test code only: every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "network/daemon/testing/stream_client.h"

namespace verdanook::network::daemon::testing {

class FakeVmHost {
 public:
  static std::expected<FakeVmHost, common::IoError> connect(const std::string& link_socket,
                                                            std::chrono::milliseconds patience);

  // Writes one frame with its length prefix; the length is not checked, so
  // a test can send frames the daemon must refuse.
  std::expected<void, common::IoError> send_frame(std::span<const uint8_t> frame);
  // Writes raw bytes (a bare prefix, half a frame, garbage).
  std::expected<void, common::IoError> send_bytes(std::span<const uint8_t> bytes) { return client_.send(bytes); }

  // The next frame the daemon writes, within `limit`. A length outside
  // 54..1294 from the daemon is reported as Closed: the stream is broken.
  std::expected<std::vector<uint8_t>, ReadEnd> read_frame(std::chrono::milliseconds limit);

  bool wait_closed(std::chrono::milliseconds limit) { return client_.wait_closed(limit); }
  bool wait_consumed(std::chrono::milliseconds limit) { return client_.wait_consumed(limit); }
  void close() { client_.close(); }
  int fd() const { return client_.fd(); }

 private:
  explicit FakeVmHost(StreamClient client) : client_(std::move(client)) {}
  StreamClient client_;
};

}  // namespace verdanook::network::daemon::testing
