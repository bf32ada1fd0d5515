// UTF-8 checks and lossy decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace verdanook::common {

// The halves of a UTF-16 surrogate pair, as JSON's \u escapes carry them.
constexpr bool is_high_surrogate(int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed sequence starting at s[i], or 0 when s[i] does
// not start one. When 0, `invalid_len` (if given) receives the length of the
// maximal subpart to replace (at least 1).
size_t utf8_sequence_length(std::string_view s, size_t i, size_t* invalid_len = nullptr);

// The scalar value of the well-formed sequence of `len` bytes at s[i], as
// utf8_sequence_length found it.
char32_t decode_utf8(std::string_view s, size_t i, size_t len);

// `s` with every maximal ill-formed subpart replaced by U+FFFD (the
// substitution that WHATWG and Unicode recommend).
std::string lossy_utf8(std::string_view s);

// Appends the UTF-8 encoding of `code_point` (assumed a scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace verdanook::common
