/*
 * Checks quote_text and quote_path against fixed cases, then by property. Random byte strings and
 * random scalar values are quoted and fed back through unquote, a local inverse of the quoting,
 * and must come back equal to their input.
 */
#include "common/text/quote.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "common/utf8.h"

namespace verdanook::common {
namespace {

using namespace std::string_literals;

struct QuoteCase {
  std::string input;
  std::string expected;  // between the quotes
};

// Makes gtest name a failing case by its input alone, printed by gtest's own string printer.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class QuoteTextTest : public ::testing::TestWithParam<QuoteCase> {};

// expected holds only what lies between the quotes, so the quotes are added here.
TEST_P(QuoteTextTest, Quotes) { EXPECT_EQ(quote_text(GetParam().input), "\"" + GetParam().expected + "\""); }

INSTANTIATE_TEST_SUITE_P(Cases, QuoteTextTest,
                         ::testing::Values(QuoteCase{"", ""}, QuoteCase{"plain text", "plain text"},
                                           QuoteCase{"a\"b", "a\\\"b"}, QuoteCase{"a\\b", "a\\\\b"},
                                           QuoteCase{"don't", "don't"},  // a single quote stays in text
                                           QuoteCase{"\t\r\n", "\\t\\r\\n"}, QuoteCase{"a\0b"s, "a\\0b"},
                                           QuoteCase{"\x01\x1b\x7f", "\\u{1}\\u{1b}\\u{7f}"},
                                           QuoteCase{"e\xCC\x81", "e\\u{301}"},           // combining acute accent
                                           QuoteCase{"\xE2\x80\x8B", "\\u{200b}"},         // zero width space (Cf)
                                           QuoteCase{"\xEF\xBB\xBF", "\\u{feff}"},         // byte order mark (Cf)
                                           QuoteCase{"\xC2\x85", "\\u{85}"},               // C1 control
                                           QuoteCase{"a\xC2\xA0z", "a\\u{a0}z"},           // no-break space (Zs)
                                           QuoteCase{"\xE3\x80\x80", "\\u{3000}"},         // ideographic space (Zs)
                                           QuoteCase{"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},  // Zl, Zp
                                           QuoteCase{"\xEE\x80\x80", "\\u{e000}"},         // private use
                                           QuoteCase{"\xF3\xB0\x80\x80", "\\u{f0000}"},    // private use, plane 15
                                           QuoteCase{"\xCD\xB8", "\\u{378}"},              // unassigned
                                           QuoteCase{"\xEF\xBE\x9E", "\\u{ff9e}"},  // Grapheme_Extend although Lm
                                           QuoteCase{"\xF3\xA0\x84\x80", "\\u{e0100}"},  // variation selector, 4 bytes
                                           // Printable non-ASCII stays, a spacing mark (Mc) included.
                                           QuoteCase{"\xC3\xA9", "\xC3\xA9"},
                                           QuoteCase{"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
                                           QuoteCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                                           QuoteCase{"\xE0\xA4\x83", "\xE0\xA4\x83"},
                                           // Not UTF-8: the bytes as in a path, the single quote still unchanged.
                                           QuoteCase{"it's\xFF", "it's\\xFF"}));

class QuotePathTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotePathTest, Quotes) { EXPECT_EQ(quote_path(GetParam().input), "\"" + GetParam().expected + "\""); }

// Each ill-formed byte is escaped alone, while the well-formed sequences around it are kept. The
// last case shows a truncated start escaped byte by byte and the complete sequence after it left
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotePathTest,
    ::testing::Values(QuoteCase{"", ""}, QuoteCase{"dir/file.txt", "dir/file.txt"}, QuoteCase{"it's", "it\\'s"},
                      QuoteCase{"\xFF", "\\xFF"}, QuoteCase{"a\"\\\t\0"s, "a\\\"\\\\\\t\\0"},
                      QuoteCase{"e\xCC\x81/\xE2\x80\x8B", "e\\u{301}/\\u{200b}"},
                      QuoteCase{"\xC0\x80", "\\xC0\\x80"},  // overlong NUL
                      QuoteCase{"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // surrogate
                      QuoteCase{"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
                      QuoteCase{"\xF0\x9F\x98x", "\\xF0\\x9F\\x98x"},  // truncated
                      QuoteCase{"\xC3\xA9\xFE\xC3\xA9", "\xC3\xA9\\xFE\xC3\xA9"},
                      QuoteCase{"a\x80"
                                "b\xE6\x97"
                                "c'",
                                "a\\x80b\\xE6\\x97c\\'"},
                      QuoteCase{"\xF0\x9F\x98\xF0\x9F\x98\x80", "\\xF0\\x9F\\x98\xF0\x9F\x98\x80"}));

// Reverses the quoting: the escapes back into bytes. nullopt on anything the
// quoting can never produce (raw controls, a bare quote or backslash, ...).
std::optional<std::string> unquote(std::string_view q, bool path) {
  // A lone double quote (size 1) is rejected as well, since it cannot both open and close.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    const auto b = static_cast<unsigned char>(q[i]);
    // Bytes from 0x80 up pass through unchanged, so the well-formed UTF-8 that the quoting keeps
    // is copied back byte for byte.
    if (b < 0x20 || b == 0x7F || b == '"' || (path && b == '\'')) return std::nullopt;
    if (b != '\\') {
      out += q[i];
      continue;
    }
    // A backslash as the last byte has nothing left to escape.
    if (++i == q.size()) return std::nullopt;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case 'x': {
        // Both digits must lie inside q: for the four bytes \xAB, i is 1 and index i+2 = 3 must
        // exist, which holds since 3 < 4.
        if (i + 2 >= q.size()) return std::nullopt;
        const std::string hex(q.substr(i + 1, 2));
        // Only upper-case digits are accepted, matching the \xNN form that the quoting writes.
        if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      case 'u': {
        const size_t close = q.find('}', i);
        // The search starts at the u, so after the brace check close lies at or beyond i+2; at
        // exactly i+2 the digits are empty and are rejected below.
        if (i + 1 >= q.size() || q[i + 1] != '{' || close == std::string_view::npos) return std::nullopt;
        const std::string hex(q.substr(i + 2, close - i - 2));
        if (hex.empty() || hex[0] == '0' || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
          return std::nullopt;
        }
        append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
        // Resumes at the closing brace, which the loop's ++i then steps past.
        i = close;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Whatever the bytes, the quoted path is valid UTF-8 without raw controls
// and names exactly those bytes.
TEST(QuotePathProperty, RandomBytesRoundTrip) {
  // A fixed seed makes the 5000 rounds the same on every run.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> ascii(0, 127);
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    const int n = length(rng);
    // Half the inputs mostly ASCII, so valid sequences and runs show up too.
    for (int k = 0; k < n; ++k) input += static_cast<char>(round % 2 ? byte(rng) : (k % 5 ? ascii(rng) : byte(rng)));
    const std::string quoted = quote_path(input);
    // Every ill-formed byte has become ASCII \xNN, so the quoted form must be valid UTF-8 whatever
    // the input.
    ASSERT_TRUE(is_valid_utf8(quoted)) << quoted;
    const std::optional<std::string> back = unquote(quoted, true);
    ASSERT_TRUE(back.has_value()) << quoted;
    ASSERT_EQ(*back, input) << quoted;
  }
}

// Every scalar value, encoded, is either kept or escaped as itself.
TEST(QuoteTextProperty, RandomCodePointsRoundTrip) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> code_point(0, 0x10FFFF);
  for (int round = 0; round < 5000; ++round) {
    char32_t c = code_point(rng);
    // Surrogates are skipped: they are not scalar values and have no well-formed encoding to
    // round-trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string input;
    append_utf8(input, c);
    const std::string quoted = quote_text(input);
    // Text mode lets a bare single quote through, since quote_text leaves it unchanged.
    const std::optional<std::string> back = unquote(quoted, false);
    ASSERT_TRUE(back.has_value()) << quoted;
    ASSERT_EQ(*back, input) << quoted;
  }
}

}  // namespace
}  // namespace verdanook::common
