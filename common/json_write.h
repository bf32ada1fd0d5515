// Compact JSON writing: no whitespace, strings as UTF-8 with only the escapes
// \" \\ \b \t \n \f \r and \u00xx (lower-case) for other bytes below 0x20;
// the solidus and everything from 0x7F up are written as they are.
// This is the form whose digest names a snapshot, so it must never change.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json_read.h"

namespace verdanook::common::json {

// Appends `s` as a JSON string. Fails (appending nothing) when `s` is not
// well-formed UTF-8: "invalid UTF-8 byte at index N: 0xNN" naming, in
// upper-case hex, the byte at which decoding fails (the last byte when the
// text ends inside a sequence). Fast on long runs that need no escaping.
std::expected<void, Error> append_string(std::string& out, std::string_view s);

void append_unsigned(std::string& out, uint64_t value);

}  // namespace verdanook::common::json
