// A blocking Unix stream client with timed, bounded reads: the common part
// of the fake VM host and the fake relay client. Test code only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::network::daemon::testing {

// How a timed read ended when it got no complete message.
enum class ReadEnd {
  Closed,    // the daemon ended the connection (end of stream or reset)
  TimedOut,  // nothing complete within the limit
};

class StreamClient {
 public:
  // Connects to the socket at `path`, retrying every 10 ms for up to
  // `patience` while nothing listens there yet (a daemon still starting).
  static std::expected<StreamClient, common::IoError> connect(const std::string& path,
                                                              std::chrono::milliseconds patience);

  // Writes all of `bytes` (no SIGPIPE: a closed peer is an error).
  std::expected<void, common::IoError> send(std::span<const uint8_t> bytes);

  // Exactly `size` bytes, read within `limit` of real time.
  std::expected<std::vector<uint8_t>, ReadEnd> read_exactly(size_t size, std::chrono::milliseconds limit);

  // Waits until the daemon has read everything written so far; false when
  // it has not after `limit`.
  bool wait_consumed(std::chrono::milliseconds limit);

  // Reads and discards until the daemon ends the connection; false when it
  // is still open after `limit`.
  bool wait_closed(std::chrono::milliseconds limit);

  // Ends our side of the connection.
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  explicit StreamClient(common::UniqueFd fd) : fd_(std::move(fd)) {}

  common::UniqueFd fd_;
  std::vector<uint8_t> pending_;  // bytes read and not yet dropped
  size_t consumed_ = 0;           // of which handed out already
};

}  // namespace verdanook::network::daemon::testing
