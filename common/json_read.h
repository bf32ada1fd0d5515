// Typed reading of parsed JSON (common/json_parse.h): scalars, records,
// sequences and enums, each failing with the usual reader wording and the
// position where reading stopped:
//   missing field `path`
//   duplicate field `mode`
//   unknown variant `fifo`, expected one of `directory`, `file`, `symlink`
//   unknown field `x`, expected `a` or `b`
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct TreeEntry with 3 elements
// Thread-safe (no shared state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_parse.h"
#include "common/uuid.h"

namespace verdanook::common::json {

// A failed read's error passed on by a reader of another result type:
//   if (!path) return fail(path);
template <class T>
std::unexpected<Error> fail(Result<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// How a value is named in messages: null, boolean `true`, integer `-1`,
// integer `7`, floating point `1.5`, string "x", sequence, map. Messages
// stay one line: control characters and line separators in a string, or
// in a variant or field name, are shown escaped (\n, \u{1}, \u{2028}).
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

// What a record does with an object key that names none of its fields.
enum class UnknownFields { ignore, refuse };

// A record (struct) read from an object whose keys may come in any order,
// unknown keys ignored (or, with UnknownFields::refuse, refused as
// unknown_field below) and a repeated known key refused ("duplicate field
// `x`" at that key), the first fault in key order winning; or, when
// allow_array, from an array of exactly the field values in declared order
// ("invalid length N, expected <name> with K elements" otherwise). Any other
// value: invalid_type(v, name), where name reads e.g. "struct TreeEntry".
// The Record points into `v` and keeps the field names' views, so both must
// outlive it (names are usually literals).
class Record {
 public:
  static Result<Record> read(const Value& v, std::string_view name, std::initializer_list<std::string_view> fields,
                             bool allow_array = true, UnknownFields unknown = UnknownFields::ignore);

  // The value of a field, or "missing field `x`" at the record's end.
  Result<const Value*> required(std::string_view field) const;
  // The value of a field, or nullptr when absent.
  const Value* optional(std::string_view field) const;

 private:
  struct Field {
    std::string_view name;
    const Value* value = nullptr;  // nullptr when absent
  };
  const Value* record_ = nullptr;
  std::vector<Field> fields_;
};

// A UUID in any of its four text forms (common/uuid.h).
Result<Uuid> read_uuid(const Value& v);

// The value of a record's field read by `read`, or the record's
// missing-field error.
template <class F>
auto read_field(const Record& record, std::string_view field, F read) -> decltype(read(std::declval<const Value&>())) {
  auto v = record.required(field);
  if (!v) return std::unexpected(std::move(v.error()));
  return read(**v);
}

// A sequence whose items are read by `read_item`; the first failure wins.
template <class T, class F>
Result<std::vector<T>> read_sequence(const Value& v, F read_item) {
  if (v.type() != Type::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    auto r = read_item(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// One variant of an enum as written in JSON: its name and the caller's value.
template <class E>
struct Variant {
  std::string_view name;
  E value;
};

// "unknown variant `x`, expected one of `a`, `b`, `c`" (with two names
// "expected `a` or `b`", with one "expected `a`", with none "there are no
// variants") at the end of `name`, a string value.
Error unknown_variant(const Value& name, std::span<const std::string_view> variants);

// "unknown field `x`, expected …" in the same wording, at the member's key.
Error unknown_field(const Member& member, std::span<const std::string_view> fields);

// The value of `tag_key` in an internally tagged enum: `object` must be a
// map (else invalid_type with enum_name) holding `tag_key` once ("missing
// field", "duplicate field") whose value is a string (else invalid_type,
// expected "variant identifier").
Result<const Value*> read_tag_name(const Value& object, std::string_view tag_key, std::string_view enum_name);

namespace detail {

template <class E, size_t N>
Result<E> find_variant(const Value& name, const std::array<Variant<E>, N>& variants) {
  for (const Variant<E>& variant : variants) {
    if (variant.name == name.text()) return variant.value;
  }
  std::array<std::string_view, N> names;
  for (size_t i = 0; i < N; ++i) names[i] = variants[i].name;
  return std::unexpected(unknown_variant(name, names));
}

}  // namespace detail

// The variant of an internally tagged enum, named by the string under
// `tag_key` (read_tag_name's errors), else unknown_variant.
template <class E, size_t N>
Result<E> read_tag(const Value& object, std::string_view tag_key, const std::array<Variant<E>, N>& variants,
                   std::string_view enum_name) {
  auto name = read_tag_name(object, tag_key, enum_name);
  if (!name) return fail(name);
  return detail::find_variant(**name, variants);
}

// A variant written as a plain string: anything else is invalid_type with
// enum_name; an unknown name is unknown_variant.
template <class E, size_t N>
Result<E> read_variant(const Value& v, const std::array<Variant<E>, N>& variants, std::string_view enum_name) {
  if (v.type() != Type::String) return std::unexpected(invalid_type(v, enum_name));
  return detail::find_variant(v, variants);
}

}  // namespace verdanook::common::json
