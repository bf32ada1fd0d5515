/*
 * Checks parse() from the outside: each malformed input must fail with one exact message ending in
 * a line and byte column, and valid inputs must yield Values whose keys, texts, numbers and
 * positions read back as written. Lone surrogate escapes fail by default and read as U+FFFD under
 * LoneSurrogates::kReplace. Nesting is capped at kMaxDepth, and objects keep every member in input
 * order, with find_last picking the last duplicate. Accessors of the wrong type return empty or
 * zero, and a Document stays whole across moves. The size limit is checked against address space
 * with no pages behind it, so only a check made before reading can pass.
 */
#include "common/json_parse.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace verdanook::common::json {
namespace {

// One failing input and the whole message parse() must give for it; name only labels assertion
// output.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(JsonParseTest, SyntaxErrors) {
  const std::vector<Case> cases = {
      {"empty", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"blank", " \n",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
      {"second value", "{} {}",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 4"},
      {"second value on a new line", "1\n2",
       "syntax error while parsing value - unexpected number literal; expected end of input at line 2 column 1"},
      {"trailing comma in array", "[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 8"},
      {"lone high surrogate", R"("\ud800")",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"' at line 1 column 8"},
      {"lone low surrogate", R"("\udc00")",
       "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; "
       "last read: '\"\\udc00' at line 1 column 7"},
      {"invalid UTF-8 in a string", "[\"ab\xC3\x28\"]",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"ab\xEF\xBF\xBD(' at "
       "line 1 column 6"},
      {"overlong UTF-8 in a key", "{\"\xC0\xAF\":1}",
       "syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD'; "
       "expected string literal at line 1 column 3"},
      {"raw control character", "\"a\tb\"",
       "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to "
       "\\u0009 or \\t; last read: '\"a<U+0009>' at line 1 column 3"},
      {"byte order mark", "\xEF\xBB\xBF{}",
       "syntax error while parsing value - unexpected byte order mark at line 1 column 1"},
      {"comment", "/**/1", "syntax error while parsing value - invalid literal; last read: '/' at line 1 column 1"},
      {"leading zero", "01",
       "syntax error while parsing value - unexpected number literal; expected end of input at line 1 column 2"},
      {"NaN", "NaN", "syntax error while parsing value - invalid literal; last read: 'N' at line 1 column 1"},
      {"unterminated", "{\"a\":\n[1",
       "syntax error while parsing array - unexpected end of input; expected ']' at line 2 column 3"},
      {"too deep", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"too deep in an object", "{\"a\":" + std::string(kMaxDepth, '['),
       "recursion limit exceeded at line 1 column 133"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.input);
    // ASSERT rather than EXPECT: error() may only be read from a failed result, so an unexpected
    // success ends the test here.
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error().message(), c.expected) << c.name;
    // Messages quote raw input, and in the invalid UTF-8 case the quoted ill-formed byte appears
    // as U+FFFD; this check holds every message to well-formed UTF-8.
    EXPECT_TRUE(is_valid_utf8(value.error().message())) << c.name;
  }
}

// Lone surrogate escapes read as U+FFFD only when asked for; pairs, escaped
// backslashes and text outside strings are left alone, and positions are the
// input's.
TEST(JsonParseTest, LoneSurrogatesReplacedWhenAsked) {
  // The UTF-8 encoding of U+FFFD, which each unpaired surrogate escape becomes.
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Row {
    std::string name;
    std::string input;
    std::string text;  // the string read
  };
  // A high surrogate pairs only with a low one directly after it. In "two highs, then a low" the
  // first high is replaced and the second pairs, and a low after a complete pair is replaced on
  // its own. An escaped backslash makes the following u ordinary text.
  const std::vector<Row> rows = {
      {"high alone", R"("\ud800")", kFffd},
      {"low alone", R"("\udc00")", kFffd},
      {"upper-case hex", R"("\uDBFFx")", kFffd + "x"},
      {"high before a letter escape", R"("\ud800\u0041")", kFffd + "A"},
      {"two highs, then a low", R"("\ud800\ud83d\ude00")", kFffd + "\xF0\x9F\x98\x80"},
      {"low after a pair", R"("\ud83d\ude00\ude00")", "\xF0\x9F\x98\x80" + kFffd},
      {"high at the end of the input", R"("a\ud800)", ""},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"escaped quote, then a lone one", R"("\"\udfff")", "\"" + kFffd},
      {"pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
  };
  for (const Row& row : rows) {
    auto lossy = parse(row.input, LoneSurrogates::kReplace);
    if (row.text.empty()) {  // still a syntax error
      EXPECT_FALSE(lossy) << row.name;
      continue;
    }
    ASSERT_TRUE(lossy) << row.name << ": " << lossy.error().message();
    EXPECT_EQ(lossy->text(), row.text) << row.name;
  }

  // In keys and deep inside, with the positions of the input.
  auto doc = parse("{\"k\\udc00\":\n[\"\\ud800\", 1]}", LoneSurrogates::kReplace);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->members().size(), 1u);
  const Member& m = doc->members()[0];
  EXPECT_EQ(m.key(), "k" + kFffd);
  EXPECT_EQ(m.key_end().line, 1u);
  EXPECT_EQ(m.key_end().column, 10u);
  ASSERT_EQ(m.value().items().size(), 2u);
  EXPECT_EQ(m.value().items()[0].text(), kFffd);
  EXPECT_EQ(m.value().items()[1].end().line, 2u);
  EXPECT_EQ(m.value().items()[1].end().column, 12u);

  // Other failures keep their positions; the bytes quoted are those read, the escape replaced.
  auto bad = parse(R"(["\ud800", x])", LoneSurrogates::kReplace);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(syntax error while parsing value - invalid literal; last read: '"\ufffd", x' at line 1 column 12)");
}

TEST(JsonParseTest, AcceptsTheDeepestNestingAndSurroundingBlanks) {
  // Exactly kMaxDepth nested arrays is the deepest input accepted; SyntaxErrors shows that one
  // more fails.
  auto deep = parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  ASSERT_TRUE(deep) << deep.error().message();
  const Value* v = &*deep;
  // Counts the outer array as depth 1 and descends through first items down to the innermost,
  // empty array.
  size_t depth = 1;
  while (!v->items().empty()) {
    v = &v->items()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);
  // Space, tab, CR and LF may all precede and follow the value.
  EXPECT_TRUE(parse(" \t\r\n{}\n\t \r"));
}

// Each value and key carries the position of its last byte; columns count
// bytes. Numbers are the tricky case: the lexer reads one byte past them.
TEST(JsonParseTest, Positions) {
  const std::string text =
      "{\"a\": 12,\n"
      " \"\xC3\xA9\": [true, \"x\"\n"
      ", -3 ],\n"
      " \"n\": 7}";
  auto value = parse(text);
  ASSERT_TRUE(value) << value.error().message();
  const auto& members = value->members();
  ASSERT_EQ(members.size(), 3u);
  const auto at = [](Position p) { return std::to_string(p.line) + ":" + std::to_string(p.column); };
  // Row 1 is {"a": 12, so the key's closing quote is column 4 and the 2 of 12 is column 8.
  EXPECT_EQ(at(members[0].key_end()), "1:4");
  EXPECT_EQ(at(members[0].value().end()), "1:8");
  // The é is two bytes, so a key ending at column 5 shows that columns count bytes; true then ends
  // at 12 and "x" at 17.
  EXPECT_EQ(at(members[1].key_end()), "2:5");
  const Value& array = members[1].value();
  ASSERT_EQ(array.items().size(), 3u);
  EXPECT_EQ(at(array.items()[0].end()), "2:12");
  EXPECT_EQ(at(array.items()[1].end()), "2:17");
  EXPECT_EQ(at(array.items()[2].end()), "3:4");
  EXPECT_EQ(at(array.end()), "3:6");
  EXPECT_EQ(at(members[2].key_end()), "4:4");
  EXPECT_EQ(at(members[2].value().end()), "4:7");
  EXPECT_EQ(at(value->end()), "4:8");

  // A number ending the input, or a line.
  EXPECT_EQ(at(parse("42")->end()), "1:2");
  EXPECT_EQ(at(parse(" 1.5e3\n")->end()), "1:6");
  EXPECT_EQ(at(parse("[-7\n]")->items()[0].end()), "1:3");
}

TEST(JsonParseTest, MapsKeepEveryMemberInOrder) {
  // Key "b" occurs twice, and both members stay, in input order.
  auto value = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  ASSERT_EQ(value->members().size(), 3u);
  EXPECT_EQ(value->members()[0].key(), "b");
  EXPECT_EQ(value->members()[1].key(), "a");
  ASSERT_NE(value->find_last("b"), nullptr);
  // find_last returns the value of the later "b", 3, not the first.
  EXPECT_EQ(value->find_last("b")->unsigned_integer(), 3u);
  EXPECT_EQ(value->find_last("a")->unsigned_integer(), 2u);
  EXPECT_EQ(value->find_last("c"), nullptr);
  // A non-object has no members, so find_last yields nullptr.
  EXPECT_EQ(parse("[]")->find_last("a"), nullptr);
}

TEST(JsonParseTest, EscapesDecode) {
  auto value = parse(R"({"k\u0000":"a\u0000b\/\u00e9\ud83d\ude00\n"})");
  ASSERT_TRUE(value) << value.error().message();
  ASSERT_EQ(value->members().size(), 1u);
  EXPECT_EQ(value->members()[0].key(), std::string("k\0", 2));
  EXPECT_EQ(value->members()[0].value().text(), std::string("a\0b/\xC3\xA9\xF0\x9F\x98\x80\n", 11));
  // Passing a string_view with its length keeps the NUL in the lookup.
  ASSERT_NE(value->find_last(std::string_view("k\0", 2)), nullptr);
}

// Enough keys to evict each other from the key cache, texts from empty to
// larger than an arena block, and containers closed at every depth: every
// key, text and element must read back as written.
TEST(JsonParseTest, LargeDocumentsReadBackExactly) {
  const auto text_of = [](size_t i) {
    // Every 1000th member (i = 999, 1999, 2999) gets 600000 + i bytes. Multiples of 7 get i bytes,
    // so i = 0 gives an empty text. The rest get i % 5 bytes, from 0 to 4. The letter cycles with
    // i % 26.
    const size_t size = i % 1000 == 999 ? 600000 + i : i % 7 == 0 ? i : i % 5;
    return std::string(size, static_cast<char>('a' + i % 26));
  };
  std::string input = "{";
  constexpr size_t kMembers = 3000;
  for (size_t i = 0; i < kMembers; ++i) {
    if (i > 0) input += ',';
    // Member i becomes "key<i>":["<text>",i,{"n":[[i,1,2,3,4]]}], which closes arrays and objects
    // at four depths.
    input += "\"key" + std::to_string(i) + "\":[\"" + text_of(i) + "\"," + std::to_string(i) + ",{\"n\":[[" +
             std::to_string(i) + ",1,2,3,4]]}]";
  }
  input += '}';
  auto value = parse(input);
  ASSERT_TRUE(value) << value.error().message();
  ASSERT_EQ(value->members().size(), kMembers);
  for (size_t i = 0; i < kMembers; ++i) {
    const Member& member = value->members()[i];
    ASSERT_EQ(member.key(), "key" + std::to_string(i));
    const auto items = member.value().items();
    ASSERT_EQ(items.size(), 3u) << i;
    ASSERT_EQ(items[0].text(), text_of(i)) << i;
    // The number i is checked in two places so that a value read from the wrong member shows up.
    ASSERT_EQ(items[1].unsigned_integer(), i);
    const Value* inner = items[2].find_last("n");
    ASSERT_NE(inner, nullptr) << i;
    ASSERT_EQ(inner->items().size(), 1u) << i;
    const auto numbers = inner->items()[0].items();
    ASSERT_EQ(numbers.size(), 5u) << i;
    ASSERT_EQ(numbers[0].unsigned_integer(), i);
    ASSERT_EQ(numbers[4].unsigned_integer(), 4u);
  }
}

TEST(JsonParseTest, AccessorsOfAnotherTypeAreEmpty) {
  // One input per Type; "1" reads as Unsigned and "-1" as Integer.
  for (std::string_view input : {"null", "true", "-1", "1", "1.5", "\"x\"", "[1]", "{\"a\":1}"}) {
    auto value = parse(input);
    ASSERT_TRUE(value) << input;
    const Type type = value->type();
    EXPECT_EQ(value->boolean(), type == Type::Bool) << input;
    // Each numeric accessor gives its value only for its own type and 0 otherwise.
    EXPECT_EQ(value->integer(), type == Type::Integer ? -1 : 0) << input;
    EXPECT_EQ(value->unsigned_integer(), type == Type::Unsigned ? 1u : 0u) << input;
    // Floats keep their source text, so text() is non-empty for them as well as for strings.
    EXPECT_EQ(value->text().empty(), type != Type::String && type != Type::Float) << input;
    EXPECT_EQ(value->items().empty(), type != Type::Array) << input;
    EXPECT_EQ(value->members().empty(), type != Type::Object) << input;
  }
}

TEST(JsonParseTest, MovingADocumentKeepsItsValues) {
  auto parsed = parse(R"({"a":["some text that is not short"],"b":{"c":2}})");
  ASSERT_TRUE(parsed);
  // Move-constructs, then move-assigns into a default-constructed Document, so both moves are
  // exercised.
  Document first = std::move(*parsed);
  Document second;
  second = std::move(first);
  // The moved-from Document reads as null.
  EXPECT_EQ(first.type(), Type::Null);
  ASSERT_EQ(second.members().size(), 2u);
  EXPECT_EQ(second.members()[0].value().items()[0].text(), "some text that is not short");
  EXPECT_EQ(second.find_last("b")->find_last("c")->unsigned_integer(), 2u);
  // Column 49 is the final brace, so end positions survive the moves too.
  EXPECT_EQ(second.end().column, 49u);
}

// Positions and sizes are stored in 32 bits. The input is address space
// that no page backs: touching any byte of it would crash.
TEST(JsonParseTest, RefusesInputsOf4GiBOrMore) {
  // PROT_NONE with MAP_NORESERVE reserves kMaxInputSize bytes of address space without committing
  // memory; any read of it faults.
  void* reserved = mmap(nullptr, kMaxInputSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto value = parse(std::string_view(static_cast<const char*>(reserved), kMaxInputSize));
  // Unmapped before the assertions, because a failing ASSERT returns early and would leave the
  // reservation mapped.
  munmap(reserved, kMaxInputSize);
  ASSERT_FALSE(value);
  // Column 0 means no byte was read.
  EXPECT_EQ(value.error().message(), "input too large (4 GiB or more) at line 1 column 0");
}

}  // namespace
}  // namespace verdanook::common::json
