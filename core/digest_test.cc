/*
 * Checks Digest against fixed SHA-256 results, the round trip through hex text in either case, and
 * from_str's refusals with their kind and payload. It also checks how the error message quotes its
 * input, and that sorting digests by bytes gives the same order as sorting their hex text.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"

namespace verdanook::core {
namespace {

TEST(Digest, Sha256Vectors) {
  EXPECT_EQ(Digest::of_bytes("").to_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest::of_bytes("abc").to_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One million bytes makes the hash run over many input blocks.
  EXPECT_EQ(Digest::of_bytes(std::string(1000000, 'a')).to_hex(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, TextRoundTrip) {
  const Digest d = Digest::of_bytes("abc");
  auto lower = Digest::from_str(d.to_hex());
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(*lower, d);

  // to_hex always gives lower case, so the upper-case text is compared after parsing, as a Digest,
  // and not as text.
  std::string upper = d.to_hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto parsed_upper = Digest::from_str(upper);
  ASSERT_TRUE(parsed_upper.has_value());
  EXPECT_EQ(*parsed_upper, d);
}

TEST(Digest, FromStrRejects) {
  const std::string good = Digest::of_bytes("abc").to_hex();
  struct Case {
    const char* name;
    std::string input;
  };
  // Each case is wrong in only one way. The multi-byte, sign, blank and "0x" cases are all 64
  // bytes long, so only the per-character check can refuse them; for example, 2 + 62 bytes for the
  // plus sign.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"63 characters", good.substr(0, 63)},
      {"65 characters", good + "0"},
      {"letter g", "g" + good.substr(1)},
      // "é" (C3 A9) at bytes 1-2 splits pair 0 and pair 1; 64 bytes in all.
      {"two-byte character across a pair boundary", "a\xC3\xA9" + good.substr(3)},
      {"two-byte character inside a pair", "\xC3\xA9" + good.substr(2)},
      {"plus sign pair", "+a" + good.substr(2)},
      {"minus sign pair", "-a" + good.substr(2)},
      {"blank in a pair", " a" + good.substr(2)},
      {"0x inside the text", good.substr(0, 32) + "0x" + good.substr(34)},
  };
  // SCOPED_TRACE names the failing case, and the ASSERT stops at the first input that is wrongly
  // accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Digest::from_str(c.input);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), Error::Kind::InvalidDigest);
    EXPECT_EQ(parsed.error().text(), c.input);
  }
}

TEST(Digest, FromStrMessageQuotesTheWholeInput) {
  auto parsed = Digest::from_str("g" + std::string(63, '0'));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "invalid SHA-256 digest \"g" + std::string(63, '0') + "\"");

  // A short input is still quoted whole, with its embedded double quote escaped by a backslash.
  auto short_text = Digest::from_str("ab\"c");
  ASSERT_FALSE(short_text.has_value());
  EXPECT_EQ(short_text.error().message(), "invalid SHA-256 digest \"ab\\\"c\"");
}

TEST(Digest, OrderEqualsTextOrder) {
  std::vector<Digest> digests;
  for (int i = 0; i < 64; ++i) digests.push_back(Digest::of_bytes(std::to_string(i)));
  // Bytes above 0x7f must order after smaller ones (unsigned comparison).
  std::array<uint8_t, 32> low{}, high{};
  // These two differ only in byte 0. "7f…" sorts before "80…" as text, so the byte order must
  // treat 0x80 as larger.
  low[0] = 0x7f;
  high[0] = 0x80;
  digests.push_back(Digest(low));
  digests.push_back(Digest(high));
  std::sort(digests.begin(), digests.end());
  for (size_t i = 1; i < digests.size(); ++i) {
    // Strictly less also shows that no two of the 66 digests are equal.
    EXPECT_LT(digests[i - 1].to_hex(), digests[i].to_hex());
  }
}

}  // namespace
}  // namespace verdanook::core
