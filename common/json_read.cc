/*
 * Implements the typed readers on top of parsed Values. describe names a value for messages, and
 * append_escaped keeps any input text in those messages on one line. invalid_type, invalid_value
 * and the unknown variant and field errors each anchor at the end position of the value or key
 * they blame. Scalar readers check Type before range. Record::read binds object members or array
 * items to the declared field names once, after which required and optional only look them up.
 */
#include "common/json_read.h"

#include <limits>
#include <optional>
#include <string>

#include "common/json_write.h"

namespace verdanook::common::json {

namespace {

// Text from the input shown inside a message, which must stay one line: C0
// and C1 control characters, DEL and the Unicode line and paragraph
// separators are written as Rust's debug form writes them (\n, \t, \r, \0,
// otherwise \u{hex}); inside double quotes, so are '"' and '\\'. Strings
// parse() returned are well-formed UTF-8.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  auto append_code = [&out](uint32_t code) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    bool leading = true;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const uint32_t digit = (code >> shift) & 0xF;
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out += kHex[digit];
    }
    out += '}';
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == 0) {
      out += "\\0";
    } else if (b < 0x20 || b == 0x7F) {
      append_code(b);
    } else if (quoted && (b == '"' || b == '\\')) {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      append_code(static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
      ++i;
    } else if (b == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      append_code(text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      // Every other byte is copied as is, including the rest of multi-byte sequences, so valid
      // UTF-8 stays valid.
      out += static_cast<char>(b);
    }
  }
}

}  // namespace

std::string describe(const Value& v) {
  std::string out;
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Type::Integer:
      out = "integer `";
      // 0 - uint64 gives the magnitude without negating in signed arithmetic, which matters for
      // INT64_MIN: -9223372036854775808 yields 9223372036854775808.
      if (v.integer() < 0) {
        out += '-';
        append_unsigned(out, 0 - static_cast<uint64_t>(v.integer()));
      } else {
        append_unsigned(out, static_cast<uint64_t>(v.integer()));
      }
      out += '`';
      return out;
    case Type::Unsigned:
      out = "integer `";
      append_unsigned(out, v.unsigned_integer());
      out += '`';
      return out;
    case Type::Float:
      out = "floating point `";
      // A float is shown in its source spelling, so 1e2 and -0 appear as written.
      out += v.text();
      out += '`';
      return out;
    case Type::String:
      out = "string \"";
      append_escaped(out, v.text(), /*quoted=*/true);
      out += '"';
      return out;
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  // Reached only for a Type value outside the listed enumerators.
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  // Type errors point at the last byte of the offending value, for example column 3 when "x" is
  // the whole input.
  return error_at(v.end(), "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_value(const Value& v, std::string_view expected) {
  return error_at(v.end(), "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

namespace {

template <class T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  switch (v.type()) {
    case Type::Unsigned:
      if (v.unsigned_integer() <= std::numeric_limits<T>::max()) return static_cast<T>(v.unsigned_integer());
      return std::unexpected(invalid_value(v, name));
    case Type::Integer: return std::unexpected(invalid_value(v, name));
    default: return std::unexpected(invalid_type(v, name));
  }
}

}  // namespace

Result<bool> read_bool(const Value& v) {
  if (v.type() != Type::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean();
}

Result<uint8_t> read_u8(const Value& v) { return read_unsigned<uint8_t>(v, "u8"); }
Result<uint16_t> read_u16(const Value& v) { return read_unsigned<uint16_t>(v, "u16"); }
Result<uint32_t> read_u32(const Value& v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> read_u64(const Value& v) { return read_unsigned<uint64_t>(v, "u64"); }

Result<int64_t> read_i64(const Value& v) {
  switch (v.type()) {
    case Type::Integer: return v.integer();
    case Type::Unsigned:
      // Unsigned values above INT64_MAX, such as 9223372036854775808, do not fit and are invalid
      // values.
      if (v.unsigned_integer() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v.unsigned_integer());
      }
      return std::unexpected(invalid_value(v, "i64"));
    default: return std::unexpected(invalid_type(v, "i64"));
  }
}

Result<std::string> read_string(const Value& v) {
  if (v.type() != Type::String) return std::unexpected(invalid_type(v, "a string"));
  return std::string(v.text());
}

Result<Record> Record::read(const Value& v, std::string_view name, std::initializer_list<std::string_view> fields,
                            bool allow_array, UnknownFields unknown) {
  // Slots start in declared order with null values and are filled with pointers into v, so v must
  // outlive the Record.
  Record record;
  record.record_ = &v;
  record.fields_.reserve(fields.size());
  for (std::string_view field : fields) record.fields_.push_back(Field{field, nullptr});
  if (v.type() == Type::Object) {
    // Members are visited in key order, and each is matched by a linear scan of the slots, so the
    // first fault in key order is the one returned.
    for (const Member& member : v.members()) {
      bool known = false;
      for (Field& slot : record.fields_) {
        if (member.key() != slot.name) continue;
        // A slot already filled means this key repeats a known field, and the error is placed at
        // this second key. Unknown keys are never recorded, so repeating one is not a fault.
        if (slot.value != nullptr) {
          return std::unexpected(error_at(member.key_end(), "duplicate field `" + std::string(member.key()) + "`"));
        }
        slot.value = &member.value();
        known = true;
        break;
      }
      // Under refuse, the first unknown key ends the read, and the error lists every declared
      // field name.
      if (!known && unknown == UnknownFields::refuse) {
        return std::unexpected(unknown_field(member, std::span<const std::string_view>(fields.begin(), fields.size())));
      }
    }
    return record;
  }
  if (v.type() == Type::Array && allow_array) {
    const std::span<const Value> items = v.items();
    // The array must have exactly one item per field. For example, 2 items for 3 fields gives
    // "invalid length 2, expected struct TreeEntry with 3 elements" at the array's end. Items are
    // not type-checked here.
    if (items.size() != fields.size()) {
      std::string what = "invalid length ";
      append_unsigned(what, items.size());
      what += ", expected ";
      what += name;
      what += " with ";
      append_unsigned(what, fields.size());
      what += fields.size() == 1 ? " element" : " elements";
      return std::unexpected(error_at(v.end(), what));
    }
    // Item f binds to the f-th declared field; unknown-field handling plays no part in this form.
    for (size_t f = 0; f < items.size(); ++f) record.fields_[f].value = &items[f];
    return record;
  }
  return std::unexpected(invalid_type(v, name));
}

const Value* Record::optional(std::string_view field) const {
  // Linear scan by name; a name not among the declared fields also gives nullptr.
  for (const Field& slot : fields_) {
    if (slot.name == field) return slot.value;
  }
  return nullptr;
}

Result<const Value*> Record::required(std::string_view field) const {
  if (const Value* value = optional(field)) return value;
  // Blamed at the record's end, using a default Position only when record_ is null.
  return std::unexpected(error_at(record_ ? record_->end() : Position{}, "missing field `" + std::string(field) + "`"));
}

namespace {

// "unknown <what> `x`, expected one of `a`, `b`, `c`".
std::string unknown(std::string_view what, std::string_view name, std::span<const std::string_view> expected) {
  // The wording depends on the count: none gives "there are no <what>s", one "expected `a`", two
  // "expected `a` or `b`", and three or more "expected one of `a`, `b`, `c`". The rejected name is
  // escaped, and the expected names are written as given.
  std::string out = "unknown ";
  out += what;
  out += " `";
  append_escaped(out, name, /*quoted=*/false);
  out += "`, ";
  if (expected.empty()) {
    out += "there are no ";
    out += what;
    out += 's';
    return out;
  }
  out += expected.size() <= 2 ? "expected " : "expected one of ";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += expected.size() == 2 ? " or " : ", ";
    out += '`';
    out += expected[i];
    out += '`';
  }
  return out;
}

}  // namespace

Error unknown_variant(const Value& name, std::span<const std::string_view> variants) {
  // Anchored at the string value's end, its closing quote.
  return error_at(name.end(), unknown("variant", name.text(), variants));
}

Error unknown_field(const Member& member, std::span<const std::string_view> fields) {
  return error_at(member.key_end(), unknown("field", member.key(), fields));
}

Result<const Value*> read_tag_name(const Value& object, std::string_view tag_key, std::string_view enum_name) {
  if (object.type() != Type::Object) return std::unexpected(invalid_type(object, enum_name));
  const Value* tag = nullptr;
  // Scans every member rather than stopping at the first match, so a second tag key is caught even
  // when the first was valid.
  for (const Member& member : object.members()) {
    if (member.key() != tag_key) continue;
    if (tag != nullptr) {
      return std::unexpected(error_at(member.key_end(), "duplicate field `" + std::string(tag_key) + "`"));
    }
    tag = &member.value();
  }
  if (tag == nullptr) {
    // A missing tag is blamed at the object's end.
    return std::unexpected(error_at(object.end(), "missing field `" + std::string(tag_key) + "`"));
  }
  if (tag->type() != Type::String) return std::unexpected(invalid_type(*tag, "variant identifier"));
  return tag;
}

Result<Uuid> read_uuid(const Value& v) {
  if (v.type() != Type::String) return std::unexpected(invalid_type(v, "a UUID string"));
  std::optional<Uuid> id = Uuid::parse(v.text());
  // A string that Uuid::parse rejects is a wrong value, not a wrong type.
  if (!id) return std::unexpected(invalid_value(v, "a UUID"));
  return *id;
}

}  // namespace verdanook::common::json
