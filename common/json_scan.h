// JSON checked and rewritten where it lies, for texts too large to copy: a
// planet answer of hundreds of megabytes is checked, its one wanted value
// found and made compact in the answer's own buffer.
//
// scan() accepts exactly the texts parse() accepts (json_parse.h: one value,
// whitespace around it, well-formed UTF-8, nesting to kMaxDepth, no byte
// order mark, numbers that fit a double; like parse(), a NUL byte where a
// token would start ends the input). It builds nothing and says only yes or
// no: for the reason, run parse() on the same text. Nesting is walked with
// a fixed stack, never by recursion. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_parse.h"

namespace verdanook::common::json {

// A member of the root object as written: the key's bytes between its
// quotes (escapes not decoded) and the value's bytes.
struct RawMember {
  std::string_view key;
  std::string_view value;
};

// The root value's bytes (without the whitespace around it) when
// parse(text, lone) would accept `text`, else nullopt. When the root is an
// object, `on_member` (if given) is called for each of its members in
// order, keys repeated or not, before scan() returns.
std::optional<std::string_view> scan(std::string_view text, const std::function<void(const RawMember&)>& on_member = {},
                                     LoneSurrogates lone = LoneSurrogates::kRefuse);

// The text of a string's bytes between its quotes, escapes decoded (a lone
// surrogate as U+FFFD), for bytes that scan() accepted inside a string.
std::string unescape(std::string_view raw);

// Rewrites the value in text[0, size), which scan() accepted, into the
// compact form Writer::value() gives what parse() read (json_write.h: no
// whitespace, strings with the writer's escapes, a lone surrogate as U+FFFD,
// numbers as written, members in input order), in place from text[0].
// Returns its length, never more than `size`.
size_t compact_in_place(char* text, size_t size);

}  // namespace verdanook::common::json
