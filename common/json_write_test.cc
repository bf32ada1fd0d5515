/*
 * Checks the compact JSON writer against fixed expectations, Python's json.dumps and this
 * project's own reader. The `written` helper folds append_string's result into one string, a
 * failure becoming its message after "error: ", so success and failure cases share one table.
 * Writer tests start `out` with text, so that appending after it and cutting back to it on failure
 * are both checked. Sorted and input-order value() output, the deepest nesting the parser takes,
 * unsigned numbers and byte arrays are covered as well.
 */
#include "common/json_write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/json_read.h"
#include "tests/support/testing.h"

namespace verdanook::common::json {
namespace {

std::string written(std::string_view s) {
  std::string out;
  auto r = append_string(out, s);
  // On failure append_string cuts `out` back to its size on entry, here empty, so only the message
  // is returned; the "error: " prefix keeps it from ever equalling a quoted JSON string.
  return r ? out : "error: " + r.error().message();
}

TEST(JsonWriteTest, Escapes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // In the long case the "\n" at index 0 is escaped first; from index 1 the 1000 'a' bytes fill
  // exactly 125 eight-byte words, so the word scan stops right at the lead byte. After the checked
  // sequence, scanning resumes without starting a new run, so the copied run must span it.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {" ~\x7f", "\" ~\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      // Escapes at both ends of a long run, to check the run copying.
      {"\n" + std::string(1000, 'a') + "\xC3\xA9" + std::string(1000, 'b') + "\"",
       "\"\\n" + std::string(1000, 'a') + "\xC3\xA9" + std::string(1000, 'b') + "\\\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.input), c.expected) << c.input;
}

// Runs are scanned several bytes at a time: each byte next to the edges of
// the escaped ranges, placed at every offset across the first words and the
// tail, is found (or passed over) as a byte-by-byte scan would.
TEST(JsonWriteTest, FindsEachByteThatNeedsCareAtEveryOffset) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Neighbours of each escaped range, such as the space after 0x1f, '!' and '#' around the quote
  // and '[' and ']' around the backslash, catch an off-by-one in the word test's byte comparisons;
  // 0x7f is the highest byte copied without a check.
  const std::vector<Case> bytes = {
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\n", R"(\n)"},
      {" ", " "},
      {"!", "!"},
      {"\"", R"(\")"},
      {"#", "#"},
      {"[", "["},
      {"\\", R"(\\)"},
      {"]", "]"},
      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // With one byte inserted the texts reach 21 bytes: two whole words and a five-byte tail. With
  // length 20 and `at` 9, for example, the byte is the second byte of the second word.
  for (size_t length = 0; length <= 20; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'a'), after(length - at, 'b');
      for (const Case& c : bytes) {
        EXPECT_EQ(written(before + c.input + after), '"' + before + c.expected + after + '"') << length << " " << at;
      }
      // 0xFF can never start a sequence, so the error names the byte itself, at index `at`,
      // whatever its offset.
      EXPECT_EQ(written(before + "\xFF" + after),
                "error: invalid UTF-8 byte at index " + std::to_string(at) + ": 0xFF");
    }
  }
}

TEST(JsonWriteTest, RefusesInvalidUtf8AndAppendsNothing) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The last case fails only after escapes were appended: 0xF0 at index 5 opens a sequence the
  // text ends inside, so the index is the last byte's, 5. "\xC0\xAF" names index 0 because 0xC0 is
  // below the lowest lead byte the writer accepts.
  const std::vector<Case> cases = {
      {"ab\xFF", "invalid UTF-8 byte at index 2: 0xFF"},
      {"\x80", "invalid UTF-8 byte at index 0: 0x80"},
      {"a\xC3(", "invalid UTF-8 byte at index 2: 0x28"},
      {"\xC0\xAF", "invalid UTF-8 byte at index 0: 0xC0"},
      {"\xED\xA0\x80", "invalid UTF-8 byte at index 1: 0xA0"},  // a surrogate
      {"\xF4\x90\x80\x80", "invalid UTF-8 byte at index 1: 0x90"},  // above U+10FFFF
      {"x\xE2\x82", "invalid UTF-8 byte at index 2: 0x82"},  // ends inside a sequence
      {"\n\"\xE2\x82\xAC\xF0", "invalid UTF-8 byte at index 5: 0xF0"},
  };
  for (const Case& c : cases) {
    // `out` starts non-empty, so the cut-back must stop at its size on entry, not at zero.
    std::string out = "kept";
    auto r = append_string(out, c.input);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_EQ(out, "kept");
  }
}

// Python's json.dumps(s, ensure_ascii=False) writes the same bytes; the
// strings go through a file as hex so that no byte is lost on the way.
TEST(JsonWriteTest, MatchesPythonJsonDumps) {
  std::vector<std::string> strings = {
      "",
      "plain text",
      "quote \" backslash \\ solidus / end",
      "\x7f del",
      "line\nfeed\rreturn\ttab\bbs\fff",
      "\xE2\x80\xA8 line separator \xE2\x80\xA9",
      "emoji \xF0\x9F\x98\x80 and \xC3\xA9\xE4\xB8\xAD",
      "\xEF\xBB\xBF bom and \xEF\xBF\xBF noncharacter",
  };
  std::string controls;
  for (int b = 0; b < 0x20; ++b) controls += static_cast<char>(b);
  strings.push_back(controls);

  testing::TempDir dir;
  std::string hex_lines;
  for (const std::string& s : strings) hex_lines += to_hex(std::string_view(s)) + '\n';
  testing::write_file(dir / "in", hex_lines);
  // ensure_ascii=False leaves bytes from 0x7F up unescaped, as the writer does, and newline='\n'
  // keeps the output lines as getline splits them.
  const std::string script =
      "import json, sys\n"
      "with open(sys.argv[1]) as f, open(sys.argv[2], 'w', encoding='utf-8', newline='\\n') as out:\n"
      "    for line in f:\n"
      "        out.write(json.dumps(bytes.fromhex(line.strip()).decode('utf-8'), ensure_ascii=False) + '\\n')\n";
  auto result = testing::run_command({"python3", "-c", script, dir / "in", dir / "out"});
  ASSERT_EQ(result.status, 0) << result.output;

  std::istringstream expected(testing::read_file(dir / "out"));
  for (const std::string& s : strings) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(written(s), line) << s;
  }
}

TEST(JsonWriteTest, RoundTripsEveryByteThroughTheReader) {
  std::string all;
  for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
  all += "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
  std::string out;
  ASSERT_TRUE(append_string(out, all));
  auto value = parse(out);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(value->text(), all);
}

TEST(JsonWriteTest, Unsigned) {
  std::string out;
  append_unsigned(out, 0);
  out += ',';
  append_unsigned(out, 420);
  out += ',';
  // UINT64_MAX has 20 digits, within append_unsigned's 24-byte buffer.
  append_unsigned(out, UINT64_MAX);
  EXPECT_EQ(out, "0,420,18446744073709551615");
}

// Commas and colons fall where a compact writer puts them, at every depth
// and around empty containers.
TEST(JsonWriteTest, WriterPlacesSeparators) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    std::string expected;
  };
  // Each output starts with "prefix ", which checks that the Writer appends and that no comma
  // comes before its first item.
  const std::vector<Case> cases = {
      {"empty object", [](Writer& w) { w.begin_object().end_object(); }, "{}"},
      {"empty array", [](Writer& w) { w.begin_array().end_array(); }, "[]"},
      {"members",
       [](Writer& w) {
         w.begin_object().key("a").unsigned_integer(1).key("b").string("x").key("c").boolean(false);
         w.key("d").null().key("e").boolean(true).end_object();
       },
       R"({"a":1,"b":"x","c":false,"d":null,"e":true})"},
      {"nested",
       [](Writer& w) {
         // After an end call the next item gets a comma, so begin_array after "{}" writes ",[",
         // while right after a begin call nothing is pending and the first item gets none.
         w.begin_object().key("l").begin_array().begin_object().end_object().begin_array().end_array();
         w.unsigned_integer(2).begin_object().key("k").begin_object().end_object().end_object().end_array();
         w.key("m").begin_object().key("n").string("").end_object().end_object();
       },
       R"({"l":[{},[],2,{"k":{}}],"m":{"n":""}})"},
      {"keys are escaped", [](Writer& w) { w.begin_object().key("a\"\n").unsigned_integer(0).end_object(); },
       R"({"a\"\n":0})"},
      {"raw values", [](Writer& w) { w.begin_array().raw(R"({"x":[1]})").raw("7").end_array(); }, R"([{"x":[1]},7])"},
      {"top-level scalar", [](Writer& w) { w.unsigned_integer(UINT64_MAX); }, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix ";
    Writer w(out);
    c.write(w);
    ASSERT_TRUE(w.finish()) << c.name;
    EXPECT_EQ(out, "prefix " + c.expected) << c.name;
  }
}

// The first bad string wins, whether key or value; what the writer added is
// taken back and what was there before stays.
TEST(JsonWriteTest, WriterKeepsTheFirstFailure) {
  // Both bad strings fail at index 1, so only the byte in the message shows which was kept; the
  // later "\xC0" would report index 0 had it replaced the first.
  for (bool bad_key : {false, true}) {
    std::string out = "kept";
    Writer w(out);
    w.begin_object().key("a").string("fine");
    if (bad_key) {
      w.key("b\xFF").string("c");
    } else {
      w.key("b").string("c\xFE");
    }
    // Every call after the failure returns at once, appending nothing and leaving the kept error
    // as it is.
    w.key("later").string("\xC0").end_object();
    auto r = w.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              bad_key ? "invalid UTF-8 byte at index 1: 0xFF" : "invalid UTF-8 byte at index 1: 0xFE");
    EXPECT_EQ(out, "kept");
  }
}

// A parsed value written back: whitespace gone, members in input order with
// repeats, numbers as written, strings re-escaped in the compact form.
TEST(JsonWriteTest, WriterWritesParsedValuesBack) {
  const struct {
    std::string_view input, output;
  } cases[] = {
      {" null ", "null"},
      {"[ true , false ]", "[true,false]"},
      {"-7", "-7"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.50e3", "1.50e3"},
      {"-0", "-0"},
      {R"("a\u0000\/\u00e9")", "\"a\\u0000/\u00e9\""},
      {R"({ "b" : 1, "a" : [ {}, [] ], "b" : null })", R"({"b":1,"a":[{},[]],"b":null})"},
      {"[[[[]],{}],[]]", "[[[[]],{}],[]]"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.input);
    ASSERT_TRUE(doc) << c.input;
    // `out` starts as "x", so value() must append after existing text with no comma of its own.
    std::string out = "x";
    Writer w(out);
    w.value(*doc);
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out, "x" + std::string(c.output)) << c.input;
  }
}

// Sorted members: keys in byte order at every depth, a repeated key's last
// value, arrays keeping their order.
TEST(JsonWriteTest, WriterSortsMembersOnRequest) {
  // Byte order puts 'B' (0x42) before 'a' (0x61), and a key whose UTF-8 bytes start at 0x80 or
  // above after every ASCII key. Of the three "k" members only the last, 3, is written.
  const struct {
    std::string_view input, output;
  } cases[] = {
      {"7", "7"},
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      {R"({"k":1,"k":2,"a":0,"k":3})", R"({"a":0,"k":3})"},
      {R"([{"z":[{"y":1,"x":2}],"a":{}},3])", R"([{"a":{},"z":[{"x":2,"y":1}]},3])"},
      {R"({"\u00e9":1,"e":2})", "{\"e\":2,\"\u00e9\":1}"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.input);
    ASSERT_TRUE(doc) << c.input;
    std::string out;
    Writer w(out);
    w.value(*doc, Writer::Members::kSorted);
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out, c.output) << c.input;
  }
}

// The deepest nesting the parser takes is written without recursion, on a
// small stack too.
TEST(JsonWriteTest, WriterWritesTheDeepestValue) {
  // The parsed value is wrapped in one more array, so the writer emits one level deeper than the
  // parser accepts; it has no depth limit of its own.
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto doc = parse(deep);
  ASSERT_TRUE(doc);
  std::string out;
  Writer w(out);
  w.begin_array().value(*doc).end_array();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, "[" + deep + "]");
}

// All 256 values use the table's one-, two- and three-digit entries and the dropping of the final
// comma; the empty input checks that nothing is dropped when no comma was written.
TEST(AppendByteArray, WritesEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string out = "x";
  append_byte_array(out, all);
  std::string expected = "x[";
  for (int b = 0; b < 256; ++b) expected += (b ? "," : "") + std::to_string(b);
  EXPECT_EQ(out, expected + "]");
  out.clear();
  append_byte_array(out, "");
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace verdanook::common::json
