// Compact JSON writing: no whitespace, strings as UTF-8 with only the escapes
// \" \\ \b \t \n \f \r and \u00xx (lower-case) for other bytes below 0x20;
// the solidus and everything from 0x7F up are written as they are.
// This is the form whose digest names a snapshot, so it must never change.
// No ICU here: the static guest programs link this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_parse.h"

namespace verdanook::common::json {

// Appends `s` as a JSON string. Fails (appending nothing) when `s` is not
// well-formed UTF-8: "invalid UTF-8 byte at index N: 0xNN" naming, in
// upper-case hex, the byte at which decoding fails (the last byte when the
// text ends inside a sequence). Fast on long runs that need no escaping.
std::expected<void, Error> append_string(std::string& out, std::string_view s);

// The first byte at or after `i` that a string's writer or reader must
// look at: below 0x20, a quote, a backslash, or the start of a multi-byte
// sequence; s.size() when there is none.
size_t next_string_stop(std::string_view s, size_t i);

void append_unsigned(std::string& out, uint64_t value);

// Appends the bytes as a JSON array of numbers 0 to 255 ("[104,105]"), by
// table: events carry up to half a mebibyte this way.
void append_byte_array(std::string& out, std::string_view bytes);

// Appends one compact JSON value built from calls in document order, placing
// the commas and colons itself:
//   Writer w(out);
//   w.begin_object().key("path").string(path).key("mode").unsigned_integer(m).end_object();
//   if (auto r = w.finish(); !r) ...
// Keys and strings go through append_string. The first failure is kept and
// every later call writes nothing; finish() returns it, with `out` cut back
// to its size when the Writer was made. The caller balances begin and end.
// One Writer per thread; `out` must outlive it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), start_(out.size()) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }
  // An object member's key; its value is the next call.
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& unsigned_integer(uint64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // A value the caller already wrote as compact JSON, copied as it is.
  Writer& raw(std::string_view json);
  // How value() orders an object's members.
  enum class Members {
    kInputOrder,  // as parsed, repeats kept
    kSorted,      // keys in ascending byte order, a repeated key's last value
  };
  // A parsed value written back compactly, numbers as written. Nesting is
  // walked with an explicit stack, so any depth the parser accepted is safe.
  Writer& value(const Value& v, Members order = Members::kInputOrder);

  Result<void> finish();

 private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  // Before an item: the comma after the previous one.
  void separate() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
  }
  void append_checked(std::string_view s);

  std::string& out_;
  size_t start_;
  bool need_comma_ = false;  // an item was written at the current level
  std::optional<Error> error_;
};

}  // namespace verdanook::common::json
