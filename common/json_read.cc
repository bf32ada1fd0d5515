// nlohmann's SAX parser drives a small tree builder. The input is fed
// through an iterator that counts lines and columns as the lexer consumes
// bytes, so each SAX event knows where reading stands; nlohmann itself only
// reports positions inside its syntax error messages.

#include "common/json_read.h"

#include <charconv>
#include <cstddef>
#include <exception>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/utf8.h"

namespace verdanook::common::json {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the lexer stands: after the last byte it read, and before it.
struct Cursor {
  Position after;
  Position before;
  unsigned char last = 0;
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    cursor_->before = cursor_->after;
    cursor_->last = static_cast<unsigned char>(*p_);
    if (*p_ == '\n') {
      ++cursor_->after.line;
      cursor_->after.column = 0;
    } else {
      ++cursor_->after.column;
    }
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  Cursor* cursor_;
};

bool is_number_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

void append_decimal(std::string& out, uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_position(std::string& out, Position where) {
  out += " at line ";
  append_decimal(out, where.line);
  out += " column ";
  append_decimal(out, where.column);
}

// Reads the decimal number at s[i..], advancing i.
bool take_number(std::string_view s, size_t& i, uint64_t& n) {
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data() + i) return false;
  i = static_cast<size_t>(end - s.data());
  return true;
}

// "[json.exception.parse_error.101] parse error at line L, column C: <what>"
// becomes "<what> at line L column C". The description quotes the bytes last
// read, which may be ill-formed UTF-8; messages are text, so those bytes
// become U+FFFD.
std::string syntax_message(std::string_view what, Position fallback) {
  Position where = fallback;
  std::string_view description = what;
  if (size_t bracket = what.find("] "); what.starts_with("[json.exception.") && bracket != what.npos) {
    description = what.substr(bracket + 2);
  }
  constexpr std::string_view kLead = "parse error at line ";
  constexpr std::string_view kColumn = ", column ";
  if (description.starts_with(kLead)) {
    size_t i = kLead.size();
    uint64_t line = 0, column = 0;
    if (take_number(description, i, line) && description.substr(i).starts_with(kColumn)) {
      i += kColumn.size();
      if (take_number(description, i, column) && description.substr(i).starts_with(": ")) {
        where = Position{line, column};
        description = description.substr(i + 2);
      }
    }
  }
  std::string out = lossy_utf8(description);
  append_position(out, where);
  return out;
}

}  // namespace

// The SAX handler. Containers under construction sit on a stack; a finished
// value moves into its parent (or becomes the root).
class Builder {
 public:
  explicit Builder(const Cursor& cursor) : cursor_(cursor) {}

  bool null() { return add(scalar(Type::Null, cursor_.after)); }
  bool boolean(bool b) {
    Value v = scalar(Type::Bool, cursor_.after);
    v.boolean_ = b;
    return add(std::move(v));
  }
  bool number_integer(int64_t n) {
    // Only negative numbers arrive here, so 0 was written "-0": an integer
    // that is not one of the non-negative integers fields accept.
    if (n == 0) {
      Value v = scalar(Type::Float, number_end());
      v.text_ = "-0";
      return add(std::move(v));
    }
    Value v = scalar(Type::Integer, number_end());
    v.integer_ = n;
    return add(std::move(v));
  }
  bool number_unsigned(uint64_t n) {
    Value v = scalar(Type::Unsigned, number_end());
    v.unsigned_ = n;
    return add(std::move(v));
  }
  bool number_float(double, const std::string& raw) {
    Value v = scalar(Type::Float, number_end());
    v.text_ = raw;
    return add(std::move(v));
  }
  // Strings are copied, not moved: `s` is the lexer's buffer, whose capacity
  // is worth keeping for the next token.
  bool string(std::string& s) {
    Value v = scalar(Type::String, cursor_.after);
    v.text_ = s;
    return add(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // only binary formats produce it

  bool start_object(size_t) { return open(Type::Object); }
  bool key(std::string& k) {
    Frame& top = stack_.back();
    top.key = k;
    top.key_end = cursor_.after;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Type::Array); }
  bool end_array() { return close(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = syntax_message(e.what(), cursor_.after);
    return false;
  }

  std::string take_error() { return error_.empty() ? std::string("invalid JSON") : std::move(error_); }
  Value take_root() { return std::move(root_); }

 private:
  // Records are small; starting there saves the first regrowths.
  static constexpr size_t kFirstCapacity = 4;

  struct Frame {
    Value value;
    std::string key;
    Position key_end;
  };

  static Value scalar(Type type, Position end) {
    Value v;
    v.type_ = type;
    v.end_ = end;
    return v;
  }

  // The lexer reads one byte past a number (unless the input ends there), so
  // the number ended before the last byte read.
  Position number_end() const { return is_number_byte(cursor_.last) ? cursor_.after : cursor_.before; }

  bool open(Type type) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      append_position(error_, cursor_.after);
      return false;
    }
    stack_.push_back(Frame{scalar(type, {}), {}, {}});
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    v.end_ = cursor_.after;
    return add(std::move(v));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.type_ == Type::Array) {
      auto& items = top.value.items_;
      if (items.empty()) items.reserve(kFirstCapacity);
      items.push_back(std::move(v));
    } else {
      auto& members = top.value.members_;
      if (members.empty()) {
        members.reserve(kFirstCapacity);
        top.value.key_ends_.reserve(kFirstCapacity);
      }
      members.emplace_back(std::move(top.key), std::move(v));
      top.value.key_ends_.push_back(top.key_end);
    }
    return true;
  }

  const Cursor& cursor_;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

const Value* Value::find_last(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<Value> parse(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    return std::unexpected(error_at({1, 1}, "syntax error while parsing value - unexpected byte order mark"));
  }
  Cursor cursor;
  Builder builder(cursor);
  try {
    const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &cursor),
                                              CountingIterator(text.data() + text.size(), &cursor), &builder,
                                              nlohmann::json::input_format_t::json, /*strict=*/true,
                                              /*ignore_comments=*/false);
    if (!ok) return std::unexpected(Error(builder.take_error()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(syntax_message(e.what(), cursor.after)));
  } catch (const std::exception& e) {
    return std::unexpected(error_at(cursor.after, e.what()));
  }
  return builder.take_root();
}

Error error_at(Position where, std::string_view what) {
  std::string message(what);
  append_position(message, where);
  return Error(std::move(message));
}

std::string describe(const Value& v) {
  std::string out;
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Type::Integer:
      out = "integer `";
      if (v.integer() < 0) {
        out += '-';
        append_decimal(out, 0 - static_cast<uint64_t>(v.integer()));
      } else {
        append_decimal(out, static_cast<uint64_t>(v.integer()));
      }
      out += '`';
      return out;
    case Type::Unsigned:
      out = "integer `";
      append_decimal(out, v.unsigned_integer());
      out += '`';
      return out;
    case Type::Float:
      return "floating point `" + v.text() + "`";
    case Type::String:
      out = "string \"";
      for (char c : v.text()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      return out;
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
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
    case Type::Integer:
      return std::unexpected(invalid_value(v, name));
    default:
      return std::unexpected(invalid_type(v, name));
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
    case Type::Integer:
      return v.integer();
    case Type::Unsigned:
      if (v.unsigned_integer() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v.unsigned_integer());
      }
      return std::unexpected(invalid_value(v, "i64"));
    default:
      return std::unexpected(invalid_type(v, "i64"));
  }
}

Result<std::string> read_string(const Value& v) {
  if (v.type() != Type::String) return std::unexpected(invalid_type(v, "a string"));
  return v.text();
}

Result<Record> Record::read(const Value& v, std::string_view name, std::initializer_list<std::string_view> fields,
                            bool allow_array) {
  Record record;
  record.record_ = &v;
  record.fields_.assign(fields.begin(), fields.end());
  record.values_.assign(fields.size(), nullptr);
  if (v.type() == Type::Object) {
    const auto& members = v.members();
    for (size_t m = 0; m < members.size(); ++m) {
      for (size_t f = 0; f < record.fields_.size(); ++f) {
        if (members[m].first != record.fields_[f]) continue;
        if (record.values_[f] != nullptr) {
          return std::unexpected(error_at(v.key_ends()[m], "duplicate field `" + members[m].first + "`"));
        }
        record.values_[f] = &members[m].second;
        break;
      }
    }
    return record;
  }
  if (v.type() == Type::Array && allow_array) {
    const auto& items = v.items();
    if (items.size() != fields.size()) {
      std::string what = "invalid length ";
      append_decimal(what, items.size());
      what += ", expected ";
      what += name;
      what += " with ";
      append_decimal(what, fields.size());
      what += fields.size() == 1 ? " element" : " elements";
      return std::unexpected(error_at(v.end(), what));
    }
    for (size_t f = 0; f < items.size(); ++f) record.values_[f] = &items[f];
    return record;
  }
  return std::unexpected(invalid_type(v, name));
}

const Value* Record::optional(std::string_view field) const {
  for (size_t f = 0; f < fields_.size(); ++f) {
    if (fields_[f] == field) return values_[f];
  }
  return nullptr;
}

Result<const Value*> Record::required(std::string_view field) const {
  if (const Value* value = optional(field)) return value;
  return std::unexpected(error_at(record_ ? record_->end() : Position{}, "missing field `" + std::string(field) + "`"));
}

Result<size_t> read_tag(const Value& object, std::string_view tag_key, std::span<const std::string_view> variants,
                        std::string_view enum_name) {
  if (object.type() != Type::Object) return std::unexpected(invalid_type(object, enum_name));
  const Value* tag = nullptr;
  const auto& members = object.members();
  for (size_t m = 0; m < members.size(); ++m) {
    if (members[m].first != tag_key) continue;
    if (tag != nullptr) {
      return std::unexpected(error_at(object.key_ends()[m], "duplicate field `" + std::string(tag_key) + "`"));
    }
    tag = &members[m].second;
  }
  if (tag == nullptr) {
    return std::unexpected(error_at(object.end(), "missing field `" + std::string(tag_key) + "`"));
  }
  if (tag->type() != Type::String) return std::unexpected(invalid_type(*tag, "variant identifier"));
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == tag->text()) return i;
  }
  std::string what = "unknown variant `" + tag->text() + "`, ";
  if (variants.empty()) {
    what += "there are no variants";
  } else {
    what += variants.size() <= 2 ? "expected " : "expected one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) what += variants.size() == 2 ? " or " : ", ";
      what += '`';
      what += variants[i];
      what += '`';
    }
  }
  return std::unexpected(error_at(tag->end(), what));
}

}  // namespace verdanook::common::json
