/*
 * Checks that scan(), unescape() and compact_in_place() read every text the way parse() and the
 * writer do. by_parse and by_scan each turn a text into a Reading: the root's compact form plus
 * each root member's decoded key and compact value. expect_same compares the two Readings with
 * lone surrogates both refused and replaced. The tests feed it chosen edge cases, random token
 * strings, and single-byte edits of valid texts, and also check that compacting touches only the
 * value's own bytes.
 */
#include "common/json_scan.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_parse.h"
#include "common/json_write.h"

namespace verdanook::common::json {
namespace {

using namespace std::string_literals;

// What parse() and the writer make of a text: nullopt when refused, else
// the compact form and each root member's key and compact value.
struct Reading {
  std::string compact;
  // Each pair is a key's decoded text and its member's compact value, in the order the reader
  // reports them.
  std::vector<std::pair<std::string, std::string>> members;
  // The defaulted comparison covers both fields, so member order and repeated keys must match too.
  bool operator==(const Reading&) const = default;
};

// Lets gtest print a Reading in a failure message instead of its raw bytes.
void PrintTo(const Reading& r, std::ostream* os) {
  *os << testing::PrintToString(r.compact) << " with";
  for (const auto& [key, value] : r.members) *os << " " << testing::PrintToString(key) << ": " << value;
}

// A writer failure is recorded in the calling test but does not stop it, and the partial output is
// still returned.
std::string written(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  EXPECT_TRUE(w.finish());
  return out;
}

std::optional<Reading> by_parse(std::string_view text, LoneSurrogates lone) {
  auto doc = parse(text, lone);
  if (!doc) return std::nullopt;
  Reading r{written(*doc), {}};
  for (const Member& m : doc->members()) r.members.emplace_back(std::string(m.key()), written(m.value()));
  return r;
}

// Works on a copy so the caller's text stays as it was; the resize drops the tail past the
// returned length, which is never more than the input size.
std::string compacted(std::string_view value) {
  std::string copy(value);
  copy.resize(compact_in_place(copy.data(), copy.size()));
  return copy;
}

// The callback fills members while scan() runs, before the text is known to be accepted; a refusal
// returns nullopt and discards them.
std::optional<Reading> by_scan(std::string_view text, LoneSurrogates lone) {
  Reading r;
  auto root =
      scan(text, [&](const RawMember& m) { r.members.emplace_back(unescape(m.key), compacted(m.value)); }, lone);
  if (!root) return std::nullopt;
  r.compact = compacted(*root);
  return r;
}

// Both ways of reading, with lone surrogates refused and replaced.
void expect_same(std::string_view text) {
  for (const LoneSurrogates lone : {LoneSurrogates::kRefuse, LoneSurrogates::kReplace}) {
    const auto want = by_parse(text, lone);
    const auto got = by_scan(text, lone);
    // Comparing acceptance first with ASSERT means both optionals below are dereferenced only when
    // both hold a value; on refusal the message also carries parse()'s reason.
    ASSERT_EQ(got.has_value(), want.has_value())
        << "text: " << testing::PrintToString(std::string(text))
        << (want ? "" : " parse: " + parse(text, lone).error().message()) << " lone " << static_cast<int>(lone);
    if (want) {
      EXPECT_EQ(*got, *want) << "text: " << testing::PrintToString(std::string(text));
    }
  }
}

// For example, nested(3) is "[[[]]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The texts where a checker most easily parts from nlohmann's: escapes and
// surrogates, UTF-8, the number grammar and numbers past a double, literals,
// trailing bytes (a NUL ends the input), depth, the byte order mark.
TEST(JsonScan, AcceptsExactlyWhatParseAccepts) {
  // clang-format off
  const std::vector<std::string> texts = {
      "", " ", "\0"s, "{}", "[]", " \n\t{\"a\" : 1 }\r\n", "0", "-0", "-", "01", "-01", "1.", ".5", "+1", "1e", "1e+",
      "1E-2", "1.5e10", "12345678901234567890", "-9223372036854775809", std::string(400, '9'),
      "0." + std::string(400, '0') + "1", "1e308", "1.7976931348623157e308", "1.8e308", "-1e400", "1e-400",
      "0e99999999999999999999", "1e99999999999999999999", "true", "false", "null", "tru", "truex", "nul", "nulll",
      "\"abc", "\"a\x01\"", "\"a\x7f\"", "\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\ud800\"",
      "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"\\ud800\\ud800\\udc00\\udfff\"",
      "\"\\ud800\\u12g4\"", "\"\\x\"", "\"\\u12g4\"", "\"\\u12\"", "\"\\u0000\"",
      "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC3\xA9\xE2\x80\xA8\"", "\"\xC3\"",
      "\xEF\xBB\xBF{}", "{} {}", "[1] x", "{\"a\":1}\0junk"s, "[1,\0]"s, "\0{}"s, "[1,]", "{,}", "{\"a\"}",
      "{\"a\":}", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "[}", "{]", nested(kMaxDepth),
      nested(kMaxDepth + 1), "{\"k\\u0041\":[1,{\"x\":\"\\u001F\"}],\"k\\u0041\":null,\"\":{}}",
      "[1.0, -2.5E+3, 0.000, 1e-7, 123]", "{\"a\":[],\"b\":{},\"c\":\"\"}",
  };
  // clang-format on
  for (const std::string& text : texts) expect_same(text);
}

// Random texts from a small alphabet of tokens, and single-byte edits of
// valid ones: the two checkers still agree, and so do their results.
TEST(JsonScan, AgreesWithParseOnRandomTexts) {
  const std::vector<std::string> pieces = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           ":",
                                           " ",
                                           "\n",
                                           "\"k\"",
                                           "\"\\u00e9\"",
                                           "\"\\ud800\"",
                                           "\"\\udc00\"",
                                           "\"\\ud83d\\ude00\"",
                                           "\"\\n\\/\"",
                                           "\"\xC3\xA9\"",
                                           "0",
                                           "-1",
                                           "1.5",
                                           "2e3",
                                           "1e400",
                                           "true",
                                           "null",
                                           "false",
                                           "\"",
                                           "\\",
                                           "\xFF",
                                           "\0"s,
                                           "\"a b\""};
  // A fixed seed makes every random text the same on each run, so a failure can be reproduced.
  std::mt19937 random(12345);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Between 1 and 12 pieces, so both short and longer texts are tried.
    const size_t count = 1 + pick(12);
    for (size_t i = 0; i < count; ++i) text += pieces[pick(pieces.size())];
    expect_same(text);
  }
  const std::vector<std::string> valid = {
      R"({"ok":true,"data":{"list":[1,2.5,-3e2,"x\"y",{"z":null}],"t":"\u00e9\t"},"error":null})",
      R"([{"a":[[[]]]},"\ud83d\ude00",0,{"b":{"c":{"d":false}}}])",
  };
  // Here "\\0" is a backslash followed by the digit zero, not a NUL byte.
  const std::string edits = "{}[],:\" \\0aeE.-+\n";
  for (const std::string& base : valid) {
    // at runs up to base.size() so an insertion at the very end is tried; replacing and removing
    // need an existing byte, hence the check below.
    for (size_t at = 0; at <= base.size(); ++at) {
      for (char c : edits) {
        std::string replaced = base, inserted = base, removed = base;
        if (at < base.size()) {
          replaced[at] = c;
          removed.erase(at, 1);
          expect_same(replaced);
          expect_same(removed);
        }
        inserted.insert(at, 1, c);
        expect_same(inserted);
      }
    }
  }
}

// The answer's one value is made compact where it lies, the rest of the
// buffer untouched, and large texts take linear time (no quadratic moves).
TEST(JsonScan, CompactsInPlace) {
  std::string text = "{\"data\" : [ \"a\\u0041\\/\" , 1 ] , \"x\":1}";
  std::string_view data;
  ASSERT_TRUE(scan(text, [&](const RawMember& m) {
    if (m.key == "data") data = m.value;
  }));
  // data views into text, so its distance from text's start is the value's offset in the buffer.
  const size_t at = static_cast<size_t>(data.data() - text.data());
  const size_t n = compact_in_place(text.data() + at, data.size());
  EXPECT_EQ(text.substr(at, n), R"(["aA/",1])");
  // Everything after the value's original length must be unchanged, even though the compact form
  // is shorter.
  EXPECT_EQ(text.substr(at + data.size()), R"( , "x":1})");

  std::string big = "[";
  // Each element carries whitespace and escapes to drop, so the bytes shift many times; moving the
  // whole tail at each drop would take quadratic time.
  for (int i = 0; i < 200000; ++i) big += " \"\\u00e9 \\n\" ,\n";
  big += "0 ]";
  auto want = by_parse(big, LoneSurrogates::kRefuse);
  ASSERT_TRUE(want);
  // scan()'s default refuses lone surrogates, which matches the kRefuse reading above.
  EXPECT_EQ(compacted(*scan(big)), want->compact);
}

}  // namespace
}  // namespace verdanook::common::json
