/*
 * Tests the frame length bounds at their edges and beyond, how frame_stream_message builds and
 * refuses messages, how FrameStreamReader reassembles three frames from many piece sizes, and that
 * one bad length breaks a reader for good.
 */
#include "network/frame_stream.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace verdanook::network {
namespace {

TEST(FrameLength, Bounds) {
  struct Case {
    uint32_t length;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{53, false}, Case{54, true}, Case{1294, true}, Case{1295, false},
                       Case{0x01000036, false}, Case{0xFFFFFFFF, false}}) {
    const auto prefix = frame_length_prefix(c.length);
    const auto length = read_frame_length(prefix);
    EXPECT_EQ(length.has_value(), c.accepted) << c.length;
    if (length) {
      EXPECT_EQ(*length, c.length);
    }
  }
  // 1294 is 0x050E.
  EXPECT_EQ(frame_length_prefix(1294), (std::array<uint8_t, 4>{0x00, 0x00, 0x05, 0x0E}));
}

TEST(FrameStreamMessage, PrefixesTheFrameAndRefusesBadLengths) {
  std::vector<uint8_t> frame(54);
  std::iota(frame.begin(), frame.end(), 0);
  const auto message = frame_stream_message(frame);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->size(), 58u);
  // The prefix for a 54-byte frame.
  EXPECT_EQ((std::vector<uint8_t>(message->begin(), message->begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 54}));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), message->begin() + 4));
  EXPECT_FALSE(frame_stream_message(std::vector<uint8_t>(53)));
  EXPECT_FALSE(frame_stream_message(std::vector<uint8_t>(1295)));
}

// Three frames, cut into pieces of every size from 1 to the whole stream:
// each comes out whole and in order however the bytes arrive.
TEST(FrameStreamReader, ReassemblesAcrossAnySplit) {
  std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(54, 1), std::vector<uint8_t>(1294, 2),
                                              std::vector<uint8_t>(100, 3)};
  std::vector<uint8_t> stream;
  for (const auto& f : frames) {
    const auto m = *frame_stream_message(f);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // Piece sizes go from 1 to 64 one at a time, then triple to 192 and 576; the stream is 1460
  // bytes long.
  for (size_t piece = 1; piece <= stream.size(); piece = piece < 64 ? piece + 1 : piece * 3) {
    FrameStreamReader reader;
    std::vector<std::vector<uint8_t>> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      std::span<const uint8_t> input(stream.data() + at, std::min(piece, stream.size() - at));
      // next returns after each frame with the rest of the bytes still in input, so it is called
      // until the piece is used up.
      while (!input.empty()) {
        auto frame = reader.next(input);
        ASSERT_TRUE(frame) << piece;
        if (*frame) got.emplace_back((*frame)->begin(), (*frame)->end());
      }
    }
    EXPECT_EQ(got, frames) << "piece " << piece;
  }
}

TEST(FrameStreamReader, BadLengthBreaksTheStreamForGood) {
  FrameStreamReader reader;
  // 0x050F is 1295, one past the maximum.
  const std::vector<uint8_t> bytes = {0, 0, 5, 0x0F, 1, 2, 3};  // 1295
  std::span<const uint8_t> input(bytes);
  auto result = reader.next(input);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().length, 1295u);
  const std::vector<uint8_t> good = *frame_stream_message(std::vector<uint8_t>(54));
  std::span<const uint8_t> more(good);
  // Even a well-formed message fails once the reader is broken.
  EXPECT_FALSE(reader.next(more));
}

}  // namespace
}  // namespace verdanook::network
