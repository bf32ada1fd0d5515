// Strict JSON parsing on nlohmann-json into a compact tree.
//
// parse() accepts exactly one RFC 8259 value followed only by whitespace;
// strings must be well-formed UTF-8 (\u0000 is allowed and yields a NUL
// byte: callers that turn strings into paths must refuse it). The result is
// a Document: a compact tree that keeps every object member in input order,
// duplicates included, together with the position just after each value and
// key, so that the typed readers (common/json_read.h) can say where reading
// stopped. Every value, key and text in it lives in storage the Document
// owns, so the Document must outlive whatever was read from it.
//
// A lone surrogate escape ("\ud800" not followed by a low one) is refused
// unless the caller asks for U+FFFD instead (LoneSurrogates::kReplace); the
// replacement is written as the escape "\ufffd" of the same length, so
// positions stay those of the input.
//
// A leading byte order mark is refused, and so is nesting deeper than
// kMaxDepth arrays and objects ("recursion limit exceeded") and an input of
// kMaxInputSize bytes or more (positions and sizes are stored in 32 bits).
//
// Every message ends with " at line L column C" (1-based line; the column
// counts bytes, so it is that of the last byte read). Syntax errors carry
// nlohmann's description, e.g. "syntax error while parsing value - unexpected
// end of input; expected '[', '{', or a literal at line 1 column 1".
// nlohmann exceptions never leave this module. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace verdanook::common::json {

// Deepest nesting of arrays and objects that parse() accepts: callers walk
// the tree recursively, so this bounds their stack.
inline constexpr size_t kMaxDepth = 128;

// parse() refuses inputs this long or longer ("input too large (4 GiB or
// more) at line 1 column 0"): below it every position and size fits 32 bits.
inline constexpr uint64_t kMaxInputSize = uint64_t{1} << 32;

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

enum class Type : uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

class Member;
class Document;

// One value of a Document, which owns everything a Value refers to. A Value
// is a small handle: copying one is cheap and keeps pointing into the same
// Document. The accessors of another type than the value's return false, 0
// or empty.
class Value {
 public:
  Value() = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  // Copying the root out of a Document would outlive its storage.
  Value(const Document&) = delete;
  Value& operator=(const Document&) = delete;

  Type type() const { return type_; }
  Position end() const { return {end_line_, end_column_}; }

  bool boolean() const { return type_ == Type::Bool && scalar_.boolean; }
  int64_t integer() const { return type_ == Type::Integer ? scalar_.integer : 0; }  // negative numbers
  uint64_t unsigned_integer() const { return type_ == Type::Unsigned ? scalar_.unsigned_integer : 0; }
  // String: the text; Float: the number as written. Floats are numbers with a
  // fraction or exponent, integers outside 64 bits, and "-0".
  std::string_view text() const;
  std::span<const Value> items() const;
  // Object members in input order (keys may repeat).
  std::span<const Member> members() const;

  // The last member named `key` (map semantics), or nullptr.
  const Value* find_last(std::string_view key) const;

 private:
  friend class Builder;
  union Scalar {
    bool boolean;
    int64_t integer;
    uint64_t unsigned_integer;
    const char* chars;      // String, Float
    const Value* items;     // Array
    const Member* members;  // Object
  };
  Scalar scalar_{.unsigned_integer = 0};
  uint32_t size_ = 0;  // bytes of text, or items or members
  uint32_t end_line_ = 1;
  uint32_t end_column_ = 0;
  Type type_ = Type::Null;
};

// An object member: its key, the position just after the key, its value.
class Member {
 public:
  std::string_view key() const { return key_ != nullptr ? stored_key(key_) : std::string_view(); }
  Position key_end() const { return {key_line_, key_column_}; }
  const Value& value() const { return value_; }

 private:
  friend class Builder;
  // Keys repeat, so members point at a shared copy, stored after its length.
  static std::string_view stored_key(const char* key) {
    uint32_t size;
    std::memcpy(&size, key - sizeof size, sizeof size);
    return {key, size};
  }

  const char* key_ = nullptr;
  uint32_t key_line_ = 1;
  uint32_t key_column_ = 0;
  Value value_;
};

inline std::string_view Value::text() const {
  return type_ == Type::String || type_ == Type::Float ? std::string_view(scalar_.chars, size_) : std::string_view();
}
inline std::span<const Value> Value::items() const {
  return type_ == Type::Array ? std::span<const Value>(scalar_.items, size_) : std::span<const Value>();
}
inline std::span<const Member> Value::members() const {
  return type_ == Type::Object ? std::span<const Member>(scalar_.members, size_) : std::span<const Member>();
}

// The root value of a parse, owning the storage of every value under it.
// Move-only; moving keeps every value, key and text in place.
class Document : public Value {
 public:
  Document() = default;
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;

 private:
  friend class Builder;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

// What parse() does with a \u escape of a surrogate that is not half of a
// pair (JSON's grammar allows it, but it names no character).
enum class LoneSurrogates : uint8_t {
  kRefuse,   // a syntax error, as nlohmann reports it
  kReplace,  // read as U+FFFD, for texts where a lost character beats a lost answer
};

Result<Document> parse(std::string_view text, LoneSurrogates lone = LoneSurrogates::kRefuse);

// "<what> at line L column C".
Error error_at(Position where, std::string_view what);

}  // namespace verdanook::common::json
