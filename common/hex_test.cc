/*
 * Tests the hex helpers: encoding of edge byte values and appending after existing text, a table
 * of decode inputs with their expected bytes or nullopt, the exact length that decode_hex_into
 * requires, and a round trip through all 256 byte values.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace verdanook::common {
namespace {

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  EXPECT_EQ(to_hex(std::string_view("")), "");
  // The length is given explicitly because the literal starts with a NUL; without it, the view
  // would be empty.
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
  std::string out = "nic-";
  const uint8_t bytes[] = {0xab, 0x01};
  // The array converts to a span of bytes, and the digits go after the existing prefix without
  // clearing it.
  append_hex(out, bytes);
  EXPECT_EQ(out, "nic-ab01");
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"00ff", std::vector<uint8_t>{0x00, 0xff}},
      {"ABcd", std::vector<uint8_t>{0xab, 0xcd}},  // either case
      {"0", std::nullopt},                         // odd length
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"+1", std::nullopt},  // a sign a number reader would take
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x", std::nullopt},
      {std::string_view("0\0", 2), std::nullopt},
      {"\xc3\xa9", std::nullopt},  // a multi-byte character in a pair
      {"0\xc3\xa9"
       "0",
       std::nullopt},  // ... and across two pairs
  };
  // Streaming the text names the failing input in the message.
  for (const Case& c : cases) EXPECT_EQ(from_hex(c.text), c.bytes) << c.text;
}

TEST(Hex, DecodeIntoNeedsTheExactLength) {
  std::array<uint8_t, 2> out{};
  EXPECT_TRUE(decode_hex_into("beef", out));
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xbe, 0xef}));
  // Both inputs are made of valid digits but have the wrong length for two bytes, so both are
  // refused.
  EXPECT_FALSE(decode_hex_into("bee", out));
  EXPECT_FALSE(decode_hex_into("beef00", out));
}

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  // Values above 127 may become negative chars, but to_hex reads them back as unsigned bytes, so
  // 255 still encodes as "ff".
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const auto back = from_hex(to_hex(std::string_view(all)));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), all);
}

}  // namespace
}  // namespace verdanook::common
