/*
 * Tests the UTF-8 routines in four ways: a table of valid and ill-formed inputs, the length and
 * maximal subpart found at a start byte, encoding at the edges of each sequence length, and a
 * comparison with Python's decoder on random byte strings. Each table row checks validity and the
 * lossy result, and checks that the lossy output always validates.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/hex.h"
#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

using namespace std::string_literals;

// One table row: the input bytes, whether they validate, and the expected lossy_utf8 result as
// show_replacements prints it.
struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;  // with U+FFFD written as "?"
};

// Turns each encoded U+FFFD into '?', searching again from the start after each replacement, so
// that expected strings stay short.
std::string show_replacements(std::string s) {
  for (size_t at; (at = s.find("\xEF\xBF\xBD")) != std::string::npos;) s.replace(at, 3, "?");
  return s;
}

// gtest calls this to print a failing parameter, so the bytes of the input appear in the message.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.bytes); }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAndLossyDecoding) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(show_replacements(lossy_utf8(c.bytes)), c.lossy);
  // Whatever the input, the output after replacement must validate.
  EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
}

// Two traced rows: for F0 9F 98 F0..., the second F0 is outside 80..BF, so k=3 and one '?' covers
// three bytes before the full sequence that follows. For C0 80, C0 is an invalid lead of length 1,
// and the lone 80 then gives a second '?'.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Test,
                         ::testing::Values(Utf8Case{"", true, ""}, Utf8Case{"abc\0"s, true, "abc\0"s},
                                           Utf8Case{"\xC3\xA9", true, "\xC3\xA9"},
                                           Utf8Case{"\xE6\x97\xA5", true, "\xE6\x97\xA5"},
                                           Utf8Case{"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
                                           Utf8Case{"\xED\x9F\xBF", true, "\xED\x9F\xBF"},              // U+D7FF
                                           Utf8Case{"\xEE\x80\x80", true, "\xEE\x80\x80"},              // U+E000
                                           Utf8Case{"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},      // U+10FFFF
                                           Utf8Case{"\xC0\x80", false, "??"},  // overlong NUL
                                           Utf8Case{"\xC1\xBF", false, "??"},
                                           Utf8Case{"\xE0\x80\x80", false, "???"},  // overlong
                                           Utf8Case{"\xF0\x80\x80\x80", false, "????"},  // overlong
                                           Utf8Case{"\xED\xA0\x80", false, "???"},  // surrogate
                                           Utf8Case{"\xF4\x90\x80\x80", false, "????"},  // above U+10FFFF
                                           Utf8Case{"\xF5\x80\x80\x80", false, "????"}, Utf8Case{"\xFF", false, "?"},
                                           Utf8Case{"\x80", false, "?"}, Utf8Case{"\xC3", false, "?"},  // truncated
                                           Utf8Case{"\xE6\x97", false, "?"}, Utf8Case{"\xF0\x9F\x98", false, "?"},
                                           Utf8Case{"a\xE6\x97z", false, "a?z"},
                                           Utf8Case{"\xF0\x9F\x98\xF0\x9F\x98\x80", false, "?\xF0\x9F\x98\x80"},
                                           Utf8Case{"\xE6\x97\xC3\xA9", false, "?\xC3\xA9"},
                                           Utf8Case{"\xC3\xA9\x80\x80", false, "\xC3\xA9??"}));

// The row E0 9F 80 gives invalid 1 because 9F is below the floor A0 that E0 sets, and ED A0 80
// gives invalid 1 because A0 is above the ceiling 9F that ED sets. The row F4 8F 80 gives 3: a
// valid prefix cut short by the end.
TEST(Utf8, SequenceLengthAndMaximalSubpart) {
  struct Case {
    std::string bytes;
    size_t at, length, invalid;
  };
  for (const Case& c : {Case{"a", 0, 1, 0}, Case{"\xC3\xA9", 0, 2, 0}, Case{"\xF0\x9F\x98\x80", 0, 4, 0},
                        Case{"x\xF0\x9F\x98", 1, 0, 3}, Case{"\xE0\x9F\x80", 0, 0, 1}, Case{"\xED\xA0\x80", 0, 0, 1},
                        Case{"\xF4\x8F\x80", 0, 0, 3}, Case{"\xC3\xC3\xA9", 0, 0, 1}, Case{"\xBF", 0, 0, 1}}) {
    size_t invalid = 0;
    EXPECT_EQ(utf8_sequence_length(c.bytes, c.at, &invalid), c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(invalid, c.invalid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, AppendEncodesBoundaries) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  for (const Case& c : {Case{0, "\0"s}, Case{0x7F, "\x7F"}, Case{0x80, "\xC2\x80"}, Case{0x7FF, "\xDF\xBF"},
                        Case{0x800, "\xE0\xA0\x80"}, Case{0xFFFD, "\xEF\xBF\xBD"}, Case{0x10000, "\xF0\x90\x80\x80"},
                        Case{0x10FFFF, "\xF4\x8F\xBF\xBF"}}) {
    // The leading "x" checks that append_utf8 adds to the string rather than replacing it, and it
    // makes decoding run at offset 1.
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<uint32_t>(c.code_point);
    // Decoding is the inverse, at any offset.
    ASSERT_EQ(utf8_sequence_length(out, 1), c.bytes.size());
    EXPECT_EQ(decode_utf8(out, 1, c.bytes.size()), c.code_point);
  }
}

// Python's decoder replaces maximal subparts the same way; compare on random
// bytes biased toward the lead and continuation bytes that matter.
TEST(Utf8, AgreesWithPython) {
  // Bytes at the edges of each range the decoder checks, for both lead bytes and continuation
  // bytes, plus NUL, 0x7F and a letter.
  static constexpr unsigned char kPool[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                            0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  // The fixed seed yields the same 400 strings on every run.
  std::mt19937 rng(99);
  std::uniform_int_distribution<size_t> pick(0, sizeof kPool - 1);
  std::uniform_int_distribution<int> length(1, 8);
  // For each hex argument, the script prints 1 or 0 for whether strict decoding succeeds, then the
  // hex of the text decoded with replacement and encoded again. This is the same line format that
  // `expected` is given below.
  std::vector<std::string> argv = {"python3", "-c",
                                   "import sys\n"
                                   "for a in sys.argv[1:]:\n"
                                   "    b = bytes.fromhex(a)\n"
                                   "    try:\n"
                                   "        b.decode(); ok = 1\n"
                                   "    except UnicodeDecodeError:\n"
                                   "        ok = 0\n"
                                   "    print(ok, b.decode(errors='replace').encode().hex())\n"};
  std::ostringstream expected;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    for (int k = length(rng); k > 0; --k) s += static_cast<char>(kPool[pick(rng)]);
    argv.push_back(to_hex(s));
    expected << (is_valid_utf8(s) ? 1 : 0) << ' ' << to_hex(lossy_utf8(s)) << '\n';
  }
  // All 400 inputs go to one process, and its output must match line for line.
  const testing::CommandResult r = testing::run_command(argv);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, expected.str());
}

}  // namespace
}  // namespace verdanook::common
