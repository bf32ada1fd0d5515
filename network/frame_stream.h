// The router frame stream on a link socket: each message is a 32-bit
// big-endian length N, then N bytes of one moon Ethernet frame. N is
// 54..1294 both ways; a reader that meets any other length ends the
// connection. There is no other message, handshake or acknowledgement.
//
// So a moon must keep its MTU at 1280 (set outside this system): its first
// larger frame costs it the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "network/constants.h"

namespace verdanook::network {

// The 32-bit big-endian value of a length prefix, unchecked (the relay
// stream frames its messages the same way, with its own bounds).
uint32_t length_prefix_value(std::span<const uint8_t, kFrameLengthPrefixSize> prefix);

// The frame length a prefix announces, or nullopt when it is outside 54..1294.
std::optional<size_t> read_frame_length(std::span<const uint8_t, kFrameLengthPrefixSize> prefix);

// The prefix for a frame of `length` bytes (the caller keeps it in bounds).
std::array<uint8_t, kFrameLengthPrefixSize> frame_length_prefix(size_t length);

// prefix ‖ frame, ready to write; nullopt when the frame length is out of
// bounds (the daemon never writes such a frame).
std::optional<std::vector<uint8_t>> frame_stream_message(std::span<const uint8_t> frame);

// Incremental reader for a stream that arrives in arbitrary pieces.
// One instance per connection; not thread-safe.
class FrameStreamReader {
 public:
  struct InvalidLength {
    uint32_t length;
  };

  // Consumes bytes from the front of `input` until one frame is complete or
  // `input` is used up. Gives the frame (valid until the next call), nullopt
  // when more bytes are needed, or InvalidLength: the stream is then broken
  // and every later call fails the same way.
  std::expected<std::optional<std::span<const uint8_t>>, InvalidLength> next(std::span<const uint8_t>& input);

 private:
  std::array<uint8_t, kFrameLengthPrefixSize> prefix_{};
  size_t prefix_filled_ = 0;
  std::vector<uint8_t> frame_;  // capacity kMaxFrameSize once a frame started
  size_t frame_filled_ = 0;
  size_t frame_length_ = 0;  // 0 while reading the prefix
  std::optional<InvalidLength> broken_;
};

}  // namespace verdanook::network
