/*
 * Drives the readers through read_entry, a decoder for a record holding a string, a u32 and an
 * internally tagged enum whose variants carry their own fields. Each case compares the decoded
 * result, or the error message with its line and column, as one string. Other tests exercise the
 * pieces directly: refusing the array form, optional fields, and refusing unknown fields. They
 * also cover the wording of name lists for zero to three names, plain-string enums, each scalar
 * reader's range edges, and which Type each number spelling gets.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace verdanook::common::json {
namespace {

// The enumerators are in the same order as kKinds, which read_entry relies on to turn a Kind back
// into its name by index.
enum class Kind { Directory, File, Symlink };
constexpr std::array<Variant<Kind>, 3> kKinds{
    {{"directory", Kind::Directory}, {"file", Kind::File}, {"symlink", Kind::Symlink}}};

// A decoder shaped like a tree snapshot entry: a record holding a string, a
// u32 and an internally tagged enum whose variants are records themselves.
// Returns "path mode kind [fields]" or the first error.
Result<std::string> read_entry(const Value& v) {
  // Fields are read in the order path, mode, kind once Record::read succeeds. A record with
  // several bad fields therefore reports the first of these, not the first in the input.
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
  // The kind value is one object holding both the tag and the variant's fields; here it is read
  // only for the tag.
  auto kind = read_tag(**kind_value, "kind", kKinds, "internally tagged enum EntryKind");
  if (!kind) return std::unexpected(kind.error());

  // Casting the Kind to an index into kKinds holds only while the two stay in the same order.
  std::string out = *path + " " + std::to_string(*mode) + " " + std::string(kKinds[static_cast<size_t>(*kind)].name);
  if (*kind == Kind::File) {
    // The same object is read again as the variant's record, where its "kind" key is not a
    // declared field and is ignored by default. Directory gets no record read, so extra keys in it
    // are never looked at.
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
  } else if (*kind == Kind::Symlink) {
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

// Folds parse errors, read errors and successes into one string, so each case needs one
// comparison.
std::string decode_entry(std::string_view text) {
  auto value = parse(text);
  if (!value) return value.error().message();
  auto entry = read_entry(*value);
  return entry ? *entry : entry.error().message();
}

// One decode_entry input and the exact text it must produce.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(JsonReadTest, RecordsAndTags) {
  // Positions in the expected messages are the last byte of the value or key blamed. In the
  // unknown variant case, column 42 is the closing quote of "fifo"; in the missing tag case it is
  // the closing brace of the kind object; a missing top-level field points at the record's final
  // brace, column 21. Numbers beyond 64 bits, or spelled with a fraction, an exponent or as -0,
  // are floats and fail as invalid type, while out-of-range integers fail as invalid value.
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
      {"array form too short", "[\"a\",\n420]",
       "invalid length 2, expected struct TreeEntry with 3 elements at line 2 column 4"},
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
      // Messages are single lines: line breaks and other controls in a
      // quoted value are shown escaped.
      {"controls in a described string",
       R"({"path":"a","mode":"a\nb\t\r\u0000\u0001\u007f\u0085\u00a0\u2028\u2029\u00e9","kind":{"kind":"directory"}})",
       "invalid type: string \"a\\nb\\t\\r\\0\\u{1}\\u{7f}\\u{85}\xC2\xA0\\u{2028}\\u{2029}\xC3\xA9\", expected u32 at line 1 column "
       "77"},
      {"controls in an unknown variant", R"({"path":"a","mode":1,"kind":{"kind":"x\ny\\"}})",
       "unknown variant `x\\ny\\`, expected one of `directory`, `file`, `symlink` at line 1 column 44"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_entry(c.input), c.expected) << c.name;
  }
}

TEST(JsonReadTest, RecordArrayFormCanBeRefused) {
  auto value = parse(R"(["a",1,{"kind":"directory"}])");
  ASSERT_TRUE(value);
  // With allow_array false, the array is refused as a type error at its end, column 28, and its
  // length is never checked.
  auto record = Record::read(*value, "struct TreeSnapshot", {"a", "b", "c"}, /*allow_array=*/false);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "invalid type: sequence, expected struct TreeSnapshot at line 1 column 28");
}

TEST(JsonReadTest, RecordOptionalField) {
  auto value = parse(R"({"a":1})");
  ASSERT_TRUE(value);
  // Declaring b does not make it required: the read succeeds, and only required() reports it
  // missing, at the object's end, column 7.
  auto record = Record::read(*value, "struct R", {"a", "b"});
  ASSERT_TRUE(record);
  ASSERT_NE(record->optional("a"), nullptr);
  EXPECT_EQ(record->optional("a")->unsigned_integer(), 1u);
  EXPECT_EQ(record->optional("b"), nullptr);
  EXPECT_EQ(record->required("b").error().message(), "missing field `b` at line 1 column 7");
}

// Refusing unknown keys: the first fault in key order wins, whether an
// unknown key or a repeated known one.
TEST(JsonReadTest, RecordCanRefuseUnknownFields) {
  struct Row {
    std::string input;
    std::string expected;  // "" when it reads
  };
  // In row two, x is unknown at column 10 and comes before the repeated a, so it wins; row three
  // swaps them, and the duplicate a at column 10 wins. Row four is the array form: two items fill
  // two fields, there are no keys to refuse, and the items' values are not checked.
  const std::vector<Row> rows = {
      {R"({"b":1,"a":2})", ""},
      {R"({"a":1,"x":2,"a":3})", "unknown field `x`, expected `a` or `b` at line 1 column 10"},
      {R"({"a":1,"a":3,"x":2})", "duplicate field `a` at line 1 column 10"},
      {R"(["x",{}])", ""},
  };
  for (const Row& c : rows) {
    auto value = parse(c.input);
    ASSERT_TRUE(value) << c.input;
    auto record = Record::read(*value, "struct R", {"a", "b"}, /*allow_array=*/true, UnknownFields::refuse);
    EXPECT_EQ(record ? "" : record.error().message(), c.expected) << c.input;
  }
}

enum class Letter { A, B };

// read_tag's errors sit at column 11, the closing quote of "x"; the three calls show the wording
// for two, one and zero variants.
TEST(JsonReadTest, UnknownVariantListsTheVariants) {
  auto value = parse(R"({"kind":"x"})");
  ASSERT_TRUE(value);
  const std::array<Variant<Letter>, 2> two{{{"a", Letter::A}, {"b", Letter::B}}};
  const std::array<Variant<Letter>, 1> one{{{"a", Letter::A}}};
  EXPECT_EQ(read_tag(*value, "kind", two, "enum E").error().message(),
            "unknown variant `x`, expected `a` or `b` at line 1 column 11");
  EXPECT_EQ(read_tag(*value, "kind", one, "enum E").error().message(),
            "unknown variant `x`, expected `a` at line 1 column 11");
  // An empty array of variants still reads the tag and gives the there-are-no wording.
  EXPECT_EQ(read_tag(*value, "kind", std::array<Variant<Letter>, 0>{}, "enum E").error().message(),
            "unknown variant `x`, there are no variants at line 1 column 11");
}

// A variant written as a plain string reads to the caller's value; anything
// else names the enum or lists the variants.
TEST(JsonReadTest, PlainStringVariants) {
  const std::array<Variant<Letter>, 2> letters{{{"a", Letter::A}, {"b", Letter::B}}};
  // Names match byte for byte, so "A" is unknown. A non-string, including the object form of a
  // tagged enum, is a type error naming the enum.
  const std::vector<Case> cases = {
      {"first", R"("a")", "A"},
      {"second", R"("b")", "B"},
      {"unknown", R"("c")", "unknown variant `c`, expected `a` or `b` at line 1 column 3"},
      {"case matters", R"("A")", "unknown variant `A`, expected `a` or `b` at line 1 column 3"},
      {"not a string", "1", "invalid type: integer `1`, expected enum Letter at line 1 column 1"},
      {"tagged form", R"({"a":null})", "invalid type: map, expected enum Letter at line 1 column 10"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.input);
    ASSERT_TRUE(value) << c.name;
    auto letter = read_variant(*value, letters, "enum Letter");
    // Maps a success to the variant's letter, so successes and errors compare as one string.
    EXPECT_EQ(letter ? std::string(*letter == Letter::A ? "A" : "B") : letter.error().message(), c.expected) << c.name;
  }
}

TEST(JsonReadTest, UnknownFieldListsTheFields) {
  auto value = parse("{\"a\":1,\n \"zz\":2}");
  ASSERT_TRUE(value);
  const Member& member = value->members()[1];
  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  EXPECT_EQ(unknown_field(member, three).message(),
            "unknown field `zz`, expected one of `a`, `b`, `c` at line 2 column 5");
  // first(2) narrows the same names to the two-name wording; {} below gives the empty-list
  // wording.
  EXPECT_EQ(unknown_field(member, std::span(three).first(2)).message(),
            "unknown field `zz`, expected `a` or `b` at line 2 column 5");
  EXPECT_EQ(unknown_field(member, {}).message(), "unknown field `zz`, there are no fields at line 2 column 5");
}

// Turns any scalar reader's result into a string so that readers of different result types fit one
// function-pointer type: bool as true or false, a string as is, and numbers via std::to_string.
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
  // Captureless lambdas, so each converts to the Reader function pointer.
  const Reader u8 = [](const Value& v) { return as_text(read_u8(v)); };
  const Reader u16 = [](const Value& v) { return as_text(read_u16(v)); };
  const Reader u32 = [](const Value& v) { return as_text(read_u32(v)); };
  const Reader u64 = [](const Value& v) { return as_text(read_u64(v)); };
  const Reader i64 = [](const Value& v) { return as_text(read_i64(v)); };
  const Reader boolean = [](const Value& v) { return as_text(read_bool(v)); };
  const Reader string = [](const Value& v) { return as_text(read_string(v)); };

  // Range edges per reader: the largest value passes and the next one fails as invalid value.
  // 18446744073709551616 and -9223372036854775809 parse as floats and so fail as invalid type.
  // 9223372036854775808 is an Unsigned too large for i64 and fails as invalid value.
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

// Non-negative integers that fit in 64 bits read as Unsigned and the negative ones here as
// Integer. Anything larger, anything with a fraction or exponent, and -0 read as Float. describe
// keeps a float's spelling, for example -1.50E+3.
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

}  // namespace
}  // namespace verdanook::common::json
