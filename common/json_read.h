// Strict JSON reading on nlohmann-json, with typed record decoding.
//
// parse() accepts exactly one RFC 8259 value followed only by whitespace;
// strings must be well-formed UTF-8 (\u0000 is allowed and yields a NUL
// byte: callers that turn strings into paths must refuse it). The result is
// a small tree that keeps every object member in input order, duplicates
// included, together with the position just after each value and key, so
// that the typed readers below can say where reading stopped.
//
// A leading byte order mark is refused, and so is nesting deeper than
// kMaxDepth arrays and objects ("recursion limit exceeded").
//
// Every message ends with " at line L column C" (1-based line; the column
// counts bytes, so it is that of the last byte read). Syntax errors carry
// nlohmann's description, e.g. "syntax error while parsing value - unexpected
// end of input; expected '[', '{', or a literal at line 1 column 1".
// Typed errors follow the usual reader wording:
//   missing field `path`
//   duplicate field `mode`
//   unknown variant `fifo`, expected one of `directory`, `file`, `symlink`
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct TreeEntry with 3 elements
// nlohmann exceptions never leave this module. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace verdanook::common::json {

// Deepest nesting of arrays and objects that parse() accepts; the tree is
// walked and destroyed recursively, so this bounds the stack.
inline constexpr size_t kMaxDepth = 128;

struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
};

// A JSON reading or writing failure; the message is complete as shown.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Type { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

class Value {
 public:
  Type type() const { return type_; }
  Position end() const { return end_; }

  bool boolean() const { return boolean_; }
  int64_t integer() const { return integer_; }    // Type::Integer (negative numbers)
  uint64_t unsigned_integer() const { return unsigned_; }  // Type::Unsigned
  // String: the text; Float: the number as written. Floats are numbers with a
  // fraction or exponent, integers outside 64 bits, and "-0".
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  // Object members in input order (keys may repeat).
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  const std::vector<Position>& key_ends() const { return key_ends_; }

  // The last member named `key` (map semantics), or nullptr.
  const Value* find_last(std::string_view key) const;

 private:
  friend class Builder;
  Type type_ = Type::Null;
  Position end_;
  bool boolean_ = false;
  int64_t integer_ = 0;
  uint64_t unsigned_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
  std::vector<Position> key_ends_;
};

Result<Value> parse(std::string_view text);

// "<what> at line L column C".
Error error_at(Position where, std::string_view what);

// How a value is named in messages: null, boolean `true`, integer `-1`,
// integer `7`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);

// Scalars. Integers must be integers (not floats) within the type's range.
Result<bool> read_bool(const Value& v);
Result<uint8_t> read_u8(const Value& v);
Result<uint16_t> read_u16(const Value& v);
Result<uint32_t> read_u32(const Value& v);
Result<uint64_t> read_u64(const Value& v);
Result<int64_t> read_i64(const Value& v);
Result<std::string> read_string(const Value& v);

// A record (struct) read from an object whose keys may come in any order,
// unknown keys ignored and a repeated known key refused ("duplicate field
// `x`" at that key); or, when allow_array, from an array of exactly the
// field values in declared order ("invalid length N, expected <name> with K
// elements" otherwise). Any other value: invalid_type(v, name), where name
// reads e.g. "struct TreeEntry". The Record points into `v` and keeps the
// field names' views, so both must outlive it (names are usually literals).
class Record {
 public:
  static Result<Record> read(const Value& v, std::string_view name, std::initializer_list<std::string_view> fields,
                             bool allow_array = true);

  // The value of a field, or "missing field `x`" at the record's end.
  Result<const Value*> required(std::string_view field) const;
  // The value of a field, or nullptr when absent.
  const Value* optional(std::string_view field) const;

 private:
  const Value* record_ = nullptr;
  std::vector<std::string_view> fields_;
  std::vector<const Value*> values_;  // per field, nullptr when absent
};

// The variant index of an internally tagged enum: `object` must be a map
// (else invalid_type with enum_name) holding `tag_key` once ("missing field",
// "duplicate field") whose value is a string (else invalid_type, expected
// "variant identifier") naming one of `variants`, else e.g. "unknown variant
// `fifo`, expected one of `directory`, `file`, `symlink`".
Result<size_t> read_tag(const Value& object, std::string_view tag_key, std::span<const std::string_view> variants,
                        std::string_view enum_name);

}  // namespace verdanook::common::json
