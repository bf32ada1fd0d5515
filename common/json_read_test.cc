#include "common/json_read.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace verdanook::common::json {
namespace {

constexpr std::array<std::string_view, 3> kKinds = {"directory", "file", "symlink"};

// A decoder shaped like a tree snapshot entry: a record holding a string, a
// u32 and an internally tagged enum whose variants are records themselves.
// Returns "path mode kind [fields]" or the first error.
Result<std::string> read_entry(const Value& v) {
  auto entry = Record::read(v, "struct TreeEntry", {"path", "mode", "kind"});
  if (!entry) return std::unexpected(entry.error());
  auto path_value = entry->required("path");
  if (!path_value) return std::unexpected(path_value.error());
  auto path = read_string(**path_value);
  if (!path) return std::unexpected(path.error());
  auto mode_value = entry->required("mode");
  if (!mode_value) return std::unexpected(mode_value.error());
  auto mode = read_u32(**mode_value);
  if (!mode) return std::unexpected(mode.error());
  auto kind_value = entry->required("kind");
  if (!kind_value) return std::unexpected(kind_value.error());
  auto kind = read_tag(**kind_value, "kind", kKinds, "internally tagged enum EntryKind");
  if (!kind) return std::unexpected(kind.error());

  std::string out = *path + " " + std::to_string(*mode) + " " + std::string(kKinds[*kind]);
  if (*kind == 1) {
    auto file = Record::read(**kind_value, "struct variant EntryKind::File", {"digest", "length"});
    if (!file) return std::unexpected(file.error());
    auto digest_value = file->required("digest");
    if (!digest_value) return std::unexpected(digest_value.error());
    auto digest = read_string(**digest_value);
    if (!digest) return std::unexpected(digest.error());
    auto length_value = file->required("length");
    if (!length_value) return std::unexpected(length_value.error());
    auto length = read_u64(**length_value);
    if (!length) return std::unexpected(length.error());
    out += " " + *digest + " " + std::to_string(*length);
  } else if (*kind == 2) {
    auto link = Record::read(**kind_value, "struct variant EntryKind::Symlink", {"target"});
    if (!link) return std::unexpected(link.error());
    auto target_value = link->required("target");
    if (!target_value) return std::unexpected(target_value.error());
    auto target = read_string(**target_value);
    if (!target) return std::unexpected(target.error());
    out += " " + *target;
  }
  return out;
}

std::string decode_entry(std::string_view text) {
  auto value = parse(text);
  if (!value) return value.error().message();
  auto entry = read_entry(*value);
  return entry ? *entry : entry.error().message();
}

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(JsonReadTest, RecordsAndTags) {
  const std::vector<Case> cases = {
      {"keys in any order", R"({"kind":{"kind":"directory"},"mode":493,"path":"d"})", "d 493 directory"},
      {"file variant", R"({"path":"f","mode":420,"kind":{"length":5,"kind":"file","digest":"ab"}})", "f 420 file ab 5"},
      {"symlink variant", R"({"path":"l","mode":511,"kind":{"kind":"symlink","target":"t"}})", "l 511 symlink t"},
      {"unknown keys ignored, even repeated",
       R"({"x":1,"path":"a","x":[2],"mode":1,"kind":{"kind":"directory","target":"ignored"},"y":null})",
       "a 1 directory"},
      {"duplicate field names the second key",
       "{\"path\":\"a\",\n \"mode\":420,\n \"mode\":421,\"kind\":{\"kind\":\"directory\"}}",
       "duplicate field `mode` at line 3 column 7"},
      {"missing field at the record's end", R"({"path":"a","mode":1})", "missing field `kind` at line 1 column 21"},
      {"missing variant field", R"({"path":"a","mode":1,"kind":{"kind":"file","digest":"ab"}})",
       "missing field `length` at line 1 column 57"},
      {"unknown variant", R"({"path":"a","mode":1,"kind":{"kind":"fifo"}})",
       "unknown variant `fifo`, expected one of `directory`, `file`, `symlink` at line 1 column 42"},
      {"missing tag", R"({"path":"a","mode":1,"kind":{"target":"t"}})", "missing field `kind` at line 1 column 42"},
      {"duplicate tag", R"({"path":"a","mode":1,"kind":{"kind":"file","kind":"file"}})",
       "duplicate field `kind` at line 1 column 49"},
      {"tag not a string", R"({"path":"a","mode":1,"kind":{"kind":7}})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 37"},
      {"enum not a map", R"({"path":"a","mode":1,"kind":"file"})",
       "invalid type: string \"file\", expected internally tagged enum EntryKind at line 1 column 34"},
      {"record not a map", R"("x")", "invalid type: string \"x\", expected struct TreeEntry at line 1 column 3"},
      {"record null", "null", "invalid type: null, expected struct TreeEntry at line 1 column 4"},
      {"array form", R"(["a",420,{"kind":"directory"}])", "a 420 directory"},
      {"array form too short", "[\"a\",\n420]", "invalid length 2, expected struct TreeEntry with 3 elements at line 2 column 4"},
      {"array form too long", R"(["a",420,{"kind":"directory"},null])",
       "invalid length 4, expected struct TreeEntry with 3 elements at line 1 column 35"},
      {"array form of a variant", R"(["a",420,{"kind":"symlink","target":["t"]}])",
       "invalid type: sequence, expected a string at line 1 column 41"},
      {"mode -1", R"({"path":"a","mode":-1,"kind":{"kind":"directory"}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {"mode 2^32", R"({"path":"a","mode":4294967296,"kind":{"kind":"directory"}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {"mode 2^32-1", R"({"path":"a","mode":4294967295,"kind":{"kind":"directory"}})", "a 4294967295 directory"},
      {"mode 1.0", R"({"path":"a","mode":1.0,"kind":{"kind":"directory"}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 22"},
      {"mode 1e2", R"({"path":"a","mode":1e2,"kind":{"kind":"directory"}})",
       "invalid type: floating point `1e2`, expected u32 at line 1 column 22"},
      {"mode -0", R"({"path":"a","mode":-0,"kind":{"kind":"directory"}})",
       "invalid type: floating point `-0`, expected u32 at line 1 column 21"},
      {"mode as text", R"({"path":"a","mode":"420","kind":{"kind":"directory"}})",
       "invalid type: string \"420\", expected u32 at line 1 column 24"},
      {"length 2^64-1", R"(["f",1,{"kind":"file","digest":"d","length":18446744073709551615}])",
       "f 1 file d 18446744073709551615"},
      {"length 2^64", R"(["f",1,{"kind":"file","digest":"d","length":18446744073709551616}])",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 64"},
      {"path not a string", R"({"path":["a"],"mode":1,"kind":{"kind":"directory"}})",
       "invalid type: sequence, expected a string at line 1 column 13"},
      {"quote and backslash in a described string", R"({"path":"a","mode":"\"\\","kind":{"kind":"directory"}})",
       "invalid type: string \"\\\"\\\\\", expected u32 at line 1 column 25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_entry(c.input), c.expected) << c.name;
  }
}

TEST(JsonReadTest, RecordArrayFormCanBeRefused) {
  auto value = parse(R"(["a",1,{"kind":"directory"}])");
  ASSERT_TRUE(value);
  auto record = Record::read(*value, "struct TreeSnapshot", {"a", "b", "c"}, /*allow_array=*/false);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "invalid type: sequence, expected struct TreeSnapshot at line 1 column 28");
}

TEST(JsonReadTest, RecordOptionalField) {
  auto value = parse(R"({"a":1})");
  ASSERT_TRUE(value);
  auto record = Record::read(*value, "struct R", {"a", "b"});
  ASSERT_TRUE(record);
  ASSERT_NE(record->optional("a"), nullptr);
  EXPECT_EQ(record->optional("a")->unsigned_integer(), 1u);
  EXPECT_EQ(record->optional("b"), nullptr);
  EXPECT_EQ(record->required("b").error().message(), "missing field `b` at line 1 column 7");
}

TEST(JsonReadTest, UnknownVariantListsTheVariants) {
  auto value = parse(R"({"kind":"x"})");
  ASSERT_TRUE(value);
  const std::array<std::string_view, 2> two = {"a", "b"};
  const std::array<std::string_view, 1> one = {"a"};
  EXPECT_EQ(read_tag(*value, "kind", two, "enum E").error().message(),
            "unknown variant `x`, expected `a` or `b` at line 1 column 11");
  EXPECT_EQ(read_tag(*value, "kind", one, "enum E").error().message(),
            "unknown variant `x`, expected `a` at line 1 column 11");
  EXPECT_EQ(read_tag(*value, "kind", std::span<const std::string_view>(), "enum E").error().message(),
            "unknown variant `x`, there are no variants at line 1 column 11");
}

template <class T>
Result<std::string> as_text(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_same_v<T, bool>) {
    return std::string(*r ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return std::to_string(*r);
  }
}

TEST(JsonReadTest, ScalarReaders) {
  using Reader = Result<std::string> (*)(const Value&);
  struct ScalarCase {
    std::string input;
    Reader read;
    std::string expected;
  };
  const Reader u8 = [](const Value& v) { return as_text(read_u8(v)); };
  const Reader u16 = [](const Value& v) { return as_text(read_u16(v)); };
  const Reader u32 = [](const Value& v) { return as_text(read_u32(v)); };
  const Reader u64 = [](const Value& v) { return as_text(read_u64(v)); };
  const Reader i64 = [](const Value& v) { return as_text(read_i64(v)); };
  const Reader boolean = [](const Value& v) { return as_text(read_bool(v)); };
  const Reader string = [](const Value& v) { return as_text(read_string(v)); };

  const std::vector<ScalarCase> cases = {
      {"255", u8, "255"},
      {"256", u8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"65535", u16, "65535"},
      {"65536", u16, "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"0", u32, "0"},
      {"-1", u32, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1.0", u32, "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"true", u32, "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"{}", u32, "invalid type: map, expected u32 at line 1 column 2"},
      {"18446744073709551615", u64, "18446744073709551615"},
      {"18446744073709551616", u64,
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 20"},
      {"-9223372036854775808", i64, "-9223372036854775808"},
      {"9223372036854775807", i64, "9223372036854775807"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", i64,
       "invalid type: floating point `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"false", boolean, "false"},
      {"null", boolean, "invalid type: null, expected a boolean at line 1 column 4"},
      {"1", string, "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"\"\"", string, ""},
  };
  for (const ScalarCase& c : cases) {
    auto value = parse(c.input);
    ASSERT_TRUE(value) << c.input;
    auto r = c.read(*value);
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.input;
  }
}

TEST(JsonReadTest, NumbersKeepTheirKind) {
  struct NumberCase {
    std::string input;
    Type type;
    std::string description;
  };
  const std::vector<NumberCase> cases = {
      {"0", Type::Unsigned, "integer `0`"},
      {"-1", Type::Integer, "integer `-1`"},
      {"-9223372036854775808", Type::Integer, "integer `-9223372036854775808`"},
      {"18446744073709551615", Type::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", Type::Float, "floating point `18446744073709551616`"},
      {"1e2", Type::Float, "floating point `1e2`"},
      {"-1.50E+3", Type::Float, "floating point `-1.50E+3`"},
      {"-0", Type::Float, "floating point `-0`"},
  };
  for (const NumberCase& c : cases) {
    auto value = parse(c.input);
    ASSERT_TRUE(value) << c.input;
    EXPECT_EQ(value->type(), c.type) << c.input;
    EXPECT_EQ(describe(*value), c.description) << c.input;
  }
}

TEST(JsonReadTest, SyntaxErrors) {
  const std::vector<Case> cases = {
      {"empty", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"blank", " \n", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
      {"second value", "{} {}", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 4"},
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
      {"byte order mark", "\xEF\xBB\xBF{}", "syntax error while parsing value - unexpected byte order mark at line 1 column 1"},
      {"comment", "/**/1", "syntax error while parsing value - invalid literal; last read: '/' at line 1 column 1"},
      {"leading zero", "01",
       "syntax error while parsing value - unexpected number literal; expected end of input at line 1 column 2"},
      {"NaN", "NaN", "syntax error while parsing value - invalid literal; last read: 'N' at line 1 column 1"},
      {"unterminated", "{\"a\":\n[1",
       "syntax error while parsing array - unexpected end of input; expected ']' at line 2 column 3"},
      {"too deep", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"too deep in an object", "{\"a\":" + std::string(kMaxDepth, '['), "recursion limit exceeded at line 1 column 133"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.input);
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error().message(), c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(value.error().message())) << c.name;
  }
}

TEST(JsonReadTest, AcceptsTheDeepestNestingAndSurroundingBlanks) {
  auto deep = parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  ASSERT_TRUE(deep) << deep.error().message();
  const Value* v = &*deep;
  size_t depth = 1;
  while (!v->items().empty()) {
    v = &v->items()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);
  EXPECT_TRUE(parse(" \t\r\n{}\n\t \r"));
}

// Each value and key carries the position of its last byte; columns count
// bytes. Numbers are the tricky case: the lexer reads one byte past them.
TEST(JsonReadTest, Positions) {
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
  EXPECT_EQ(at(members[0].key_end()), "1:4");
  EXPECT_EQ(at(members[0].value().end()), "1:8");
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

TEST(JsonReadTest, MapsKeepEveryMemberInOrder) {
  auto value = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  ASSERT_EQ(value->members().size(), 3u);
  EXPECT_EQ(value->members()[0].key(), "b");
  EXPECT_EQ(value->members()[1].key(), "a");
  ASSERT_NE(value->find_last("b"), nullptr);
  EXPECT_EQ(value->find_last("b")->unsigned_integer(), 3u);
  EXPECT_EQ(value->find_last("a")->unsigned_integer(), 2u);
  EXPECT_EQ(value->find_last("c"), nullptr);
  EXPECT_EQ(parse("[]")->find_last("a"), nullptr);
}

TEST(JsonReadTest, EscapesDecode) {
  auto value = parse(R"({"k\u0000":"a\u0000b\/\u00e9\ud83d\ude00\n"})");
  ASSERT_TRUE(value) << value.error().message();
  ASSERT_EQ(value->members().size(), 1u);
  EXPECT_EQ(value->members()[0].key(), std::string("k\0", 2));
  EXPECT_EQ(value->members()[0].value().text(), std::string("a\0b/\xC3\xA9\xF0\x9F\x98\x80\n", 11));
  ASSERT_NE(value->find_last(std::string_view("k\0", 2)), nullptr);
}

// Enough keys to evict each other from the key cache, texts from empty to
// larger than an arena block, and containers closed at every depth: every
// key, text and element must read back as written.
TEST(JsonReadTest, LargeDocumentsReadBackExactly) {
  const auto text_of = [](size_t i) {
    const size_t size = i % 1000 == 999 ? 600000 + i : i % 7 == 0 ? i : i % 5;
    return std::string(size, static_cast<char>('a' + i % 26));
  };
  std::string input = "{";
  constexpr size_t kMembers = 3000;
  for (size_t i = 0; i < kMembers; ++i) {
    if (i > 0) input += ',';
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

TEST(JsonReadTest, AccessorsOfAnotherTypeAreEmpty) {
  for (std::string_view input : {"null", "true", "-1", "1", "1.5", "\"x\"", "[1]", "{\"a\":1}"}) {
    auto value = parse(input);
    ASSERT_TRUE(value) << input;
    const Type type = value->type();
    EXPECT_EQ(value->boolean(), type == Type::Bool) << input;
    EXPECT_EQ(value->integer(), type == Type::Integer ? -1 : 0) << input;
    EXPECT_EQ(value->unsigned_integer(), type == Type::Unsigned ? 1u : 0u) << input;
    EXPECT_EQ(value->text().empty(), type != Type::String && type != Type::Float) << input;
    EXPECT_EQ(value->items().empty(), type != Type::Array) << input;
    EXPECT_EQ(value->members().empty(), type != Type::Object) << input;
  }
}

TEST(JsonReadTest, MovingADocumentKeepsItsValues) {
  auto parsed = parse(R"({"a":["some text that is not short"],"b":{"c":2}})");
  ASSERT_TRUE(parsed);
  Document first = std::move(*parsed);
  Document second;
  second = std::move(first);
  EXPECT_EQ(first.type(), Type::Null);
  ASSERT_EQ(second.members().size(), 2u);
  EXPECT_EQ(second.members()[0].value().items()[0].text(), "some text that is not short");
  EXPECT_EQ(second.find_last("b")->find_last("c")->unsigned_integer(), 2u);
  EXPECT_EQ(second.end().column, 49u);
}

// Positions and sizes are stored in 32 bits. The input is address space
// that no page backs: touching any byte of it would crash.
TEST(JsonReadTest, RefusesInputsOf4GiBOrMore) {
  void* reserved = mmap(nullptr, kMaxInputSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto value = parse(std::string_view(static_cast<const char*>(reserved), kMaxInputSize));
  munmap(reserved, kMaxInputSize);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "input too large (4 GiB or more) at line 1 column 0");
}

}  // namespace
}  // namespace verdanook::common::json
