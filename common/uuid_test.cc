/*
 * Tests Uuid parsing of each accepted form against one fixed value and refusal of near-miss
 * strings. It also tests canonical formatting and the layout and time of version 7 ids. Python's
 * uuid module must agree on parsing and must read the version and variant of a generated id the
 * same way.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

// kCanonical is kBytes written as canonical text; each accepted form below must parse to these
// bytes and print as this text.
constexpr std::array<uint8_t, 16> kBytes = {0x01, 0x89, 0xc8, 0xf2, 0xa7, 0xd8, 0x4e, 0x6b,
                                            0x9f, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};
constexpr const char* kCanonical = "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70";

class UuidFormTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UuidFormTest, ParsesToTheSameValue) {
  const std::optional<Uuid> u = Uuid::parse(GetParam());
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->bytes(), kBytes);
  EXPECT_EQ(u->canonical(), kCanonical);
}

// Each of the four forms, in lower case and in upper or mixed case.
INSTANTIATE_TEST_SUITE_P(Forms, UuidFormTest,
                         ::testing::Values("0189c8f2a7d84e6b9f1a2b3c4d5e6f70", "0189C8F2A7D84E6B9F1A2B3C4D5E6F70",
                                           "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70",
                                           "0189C8F2-a7D8-4E6B-9F1A-2B3C4D5E6F70",
                                           "{0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70}",
                                           "{0189C8F2-A7D8-4E6B-9F1A-2B3C4D5E6F70}",
                                           "urn:uuid:0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70",
                                           "URN:UUID:0189C8F2-A7D8-4E6B-9F1A-2B3C4D5E6F70"));

class UuidBadFormTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UuidBadFormTest, IsRefused) { EXPECT_FALSE(Uuid::parse(GetParam()).has_value()) << GetParam(); }

// Since parse chooses the form by length, several of these pass that check and fail in
// parse_digits on a misplaced hyphen, a separator or a non-hex byte. The others fail on length, on
// a missing brace or on the prefix.
INSTANTIATE_TEST_SUITE_P(Forms, UuidBadFormTest,
                         ::testing::Values("", "0189c8f2a7d84e6b9f1a2b3c4d5e6f7", "0189c8f2a7d84e6b9f1a2b3c4d5e6f700",
                                           "0189c8f2a7d84e6b9f1a2b3c4d5e6f7g", "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f7",
                                           "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f700",
                                           "0189c8f2a-7d8-4e6b-9f1a-2b3c4d5e6f70",   // hyphen moved
                                           "0189c8f2-a7d8-4e6b-9f1a2-b3c4d5e6f70",   // hyphen moved
                                           "0189c8f2-a7d8-4e6b-9f1a-2b3c-d5e6f70",   // extra hyphen for a digit
                                           "0189c8f2_a7d8_4e6b_9f1a_2b3c4d5e6f70",
                                           "{0189c8f2a7d84e6b9f1a2b3c4d5e6f70}",     // braces need hyphens
                                           "{0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70",  // unclosed
                                           "(0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70)",
                                           "urn:uuid:0189c8f2a7d84e6b9f1a2b3c4d5e6f70",
                                           "urn:uuid:{0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70}",
                                           "uuid:urn:0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70",
                                           " 0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70",
                                           "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70 ",
                                           "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f7\n", " 0189c8f2a7d84e6b9f1a2b3c4d5e6f7",
                                           "+189c8f2a7d84e6b9f1a2b3c4d5e6f70", "-189c8f2a7d84e6b9f1a2b3c4d5e6f70",
                                           "0x89c8f2a7d84e6b9f1a2b3c4d5e6f70", "0189c8f2-+7d8-4e6b-9f1a-2b3c4d5e6f70",
                                           "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f\xC3\xA9"));  // 36 bytes, not hex

TEST(Uuid, CanonicalIsLowerCaseHyphenated) {
  std::array<uint8_t, 16> bytes{};
  // The bytes F0 to FF cover every hex letter, so any upper-case output would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(Uuid(bytes).canonical(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_EQ(Uuid().canonical(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, PythonReadsEveryFormAlike) {
  // Python reads the bare upper-case, braced and prefixed forms, and each must print kCanonical.
  const auto r = testing::run_command({"python3", "-c",
                                       "import uuid,sys; print(' '.join(str(uuid.UUID(a)) for a in sys.argv[1:]))",
                                       "0189C8F2A7D84E6B9F1A2B3C4D5E6F70", "{0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70}",
                                       "urn:uuid:0189C8F2-A7D8-4E6B-9F1A-2B3C4D5E6F70"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string c = kCanonical;
  EXPECT_EQ(r.output, c + " " + c + " " + c + "\n");
}

// Unix time in milliseconds, read the same way new_v7 reads it, so that the embedded time can be
// bracketed.
uint64_t unix_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(UuidV7, LayoutAndTime) {
  const uint64_t before = unix_ms();
  const Uuid u = Uuid::new_v7();
  const uint64_t after = unix_ms();
  EXPECT_EQ(u.version(), 7);
  // The top two bits of byte 8 are the variant, 10.
  EXPECT_EQ(u.bytes()[8] >> 6, 0b10);  // RFC 4122 variant
  uint64_t ms = 0;
  // Reads the first six bytes big-endian back into milliseconds, which must lie between the two
  // clock readings.
  for (int i = 0; i < 6; ++i) ms = ms << 8 | u.bytes()[i];
  EXPECT_LE(before, ms);
  EXPECT_LE(ms, after);
  EXPECT_EQ(Uuid::parse(u.canonical()), u);
}

// Ids made in the same millisecond share their first six bytes, so these can differ only through
// the random bits.
TEST(UuidV7, NewOnesDiffer) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(Uuid::new_v7()).second);
}

// The random bits must not be stuck: across many ids every one of them takes
// both values.
TEST(UuidV7, RandomBitsVary) {
  // `ones` ORs and `zeros` ANDs the bytes of 200 ids: a bit that was ever 1 shows in ones, and a
  // bit that was ever 0 is cleared in zeros.
  std::array<uint8_t, 16> ones{}, zeros{};
  zeros.fill(0xFF);
  for (int i = 0; i < 200; ++i) {
    const Uuid u = Uuid::new_v7();
    const auto& b = u.bytes();
    for (size_t k = 6; k < 16; ++k) {
      ones[k] |= b[k];
      zeros[k] &= b[k];
    }
  }
  // In byte 6 the nibble 7 is fixed and the low four bits vary, giving 0x7F and 0x70. In byte 8
  // the bits 10 are fixed and six bits vary, giving 0xBF and 0x80.
  EXPECT_EQ(ones[6], 0x7F);
  EXPECT_EQ(zeros[6], 0x70);
  EXPECT_EQ(ones[8], 0xBF);
  EXPECT_EQ(zeros[8], 0x80);
  for (size_t k : {7, 9, 10, 11, 12, 13, 14, 15}) {
    EXPECT_EQ(ones[k], 0xFF) << k;
    EXPECT_EQ(zeros[k], 0x00) << k;
  }
}

// Python must read a generated id as version 7 with the RFC 4122 variant.
TEST(UuidV7, PythonSeesVersion7) {
  const Uuid u = Uuid::new_v7();
  const auto r = testing::run_command(
      {"python3", "-c", "import uuid,sys; u = uuid.UUID(sys.argv[1]); print(u.version, u.variant == uuid.RFC_4122)",
       u.canonical()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "7 True\n");
}

}  // namespace
}  // namespace verdanook::common
