/*
 * Encodes and decodes the stream of length-prefixed frames. The free functions convert between a
 * 4-byte big-endian prefix and a length, all bounded by in_bounds. FrameStreamReader keeps a
 * partial prefix and a partial frame across calls, so next can be fed pieces of any size. It
 * alternates between filling the prefix while frame_length_ is 0 and filling frame_, and keeps the
 * first invalid length it meets for good.
 */
#include "network/frame_stream.h"

#include <algorithm>

namespace verdanook::network {
namespace {

// Taking uint64_t lets both a 32-bit prefix value and a size_t frame size be checked without
// narrowing.
bool in_bounds(uint64_t length) { return length >= kMinFrameSize && length <= kMaxFrameSize; }

}  // namespace

uint32_t length_prefix_value(std::span<const uint8_t, kFrameLengthPrefixSize> prefix) {
  return uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 | uint32_t{prefix[2]} << 8 | uint32_t{prefix[3]};
}

std::optional<size_t> read_frame_length(std::span<const uint8_t, kFrameLengthPrefixSize> prefix) {
  const uint32_t length = length_prefix_value(prefix);
  if (!in_bounds(length)) return std::nullopt;
  return length;
}

std::array<uint8_t, kFrameLengthPrefixSize> frame_length_prefix(size_t length) {
  // Only the low 32 bits are encoded, so the caller must keep the length in bounds.
  const auto n = static_cast<uint32_t>(length);
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

std::optional<std::vector<uint8_t>> frame_stream_message(std::span<const uint8_t> frame) {
  if (!in_bounds(frame.size())) return std::nullopt;
  std::vector<uint8_t> message(kFrameLengthPrefixSize + frame.size());
  const auto prefix = frame_length_prefix(frame.size());
  // The inner copy writes the prefix and returns the position at offset 4, where the frame goes.
  std::copy(frame.begin(), frame.end(), std::copy(prefix.begin(), prefix.end(), message.begin()));
  return message;
}

std::expected<std::optional<std::span<const uint8_t>>, FrameStreamReader::InvalidLength> FrameStreamReader::next(
    std::span<const uint8_t>& input) {
  // Once broken, the reader returns the stored error and consumes no input.
  if (broken_) return std::unexpected(*broken_);
  if (frame_length_ == 0) {
    // Takes only the missing prefix bytes: with 2 already held and 10 offered, it takes 2 and
    // leaves 8 for the frame.
    const size_t take = std::min(kFrameLengthPrefixSize - prefix_filled_, input.size());
    std::copy_n(input.begin(), take, prefix_.begin() + prefix_filled_);
    prefix_filled_ += take;
    input = input.subspan(take);
    if (prefix_filled_ < kFrameLengthPrefixSize) return std::nullopt;
    const uint32_t length = length_prefix_value(prefix_);
    // Zero is never in bounds, so frame_length_ == 0 can safely mean that the prefix is still
    // being read.
    if (!in_bounds(length)) {
      broken_ = InvalidLength{length};
      return std::unexpected(*broken_);
    }
    frame_length_ = length;
    frame_filled_ = 0;
    // resize keeps the buffer's existing capacity, so later frames reuse it.
    frame_.resize(length);
  }
  // Bytes beyond this frame stay in input for the caller's next call.
  const size_t take = std::min(frame_length_ - frame_filled_, input.size());
  std::copy_n(input.begin(), take, frame_.begin() + static_cast<ptrdiff_t>(frame_filled_));
  frame_filled_ += take;
  input = input.subspan(take);
  if (frame_filled_ < frame_length_) return std::nullopt;
  // Points into frame_, which the next call may overwrite or resize.
  const std::span<const uint8_t> frame(frame_.data(), frame_length_);
  // Resetting both counters makes the next call start on a fresh prefix.
  frame_length_ = 0;
  prefix_filled_ = 0;
  return frame;
}

}  // namespace verdanook::network
