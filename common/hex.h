// Hexadecimal text of bytes.
//
// Encoding is always lower case, two digits per byte, high nibble first.
// Decoding is strict: exactly two ASCII hex digits per byte, either case
// (digests, UUIDs and test vectors are all read case-blind); an odd length,
// a sign, a space or any other byte refuses the whole input. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace verdanook::common {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Appends the two lower-case digits of every byte.
void append_hex(std::string& out, std::span<const uint8_t> bytes);
std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// 0..15 for an ASCII hex digit of either case, -1 for anything else.
int hex_digit_value(char c);
// The value of the four hex digits at text[at..] (as in a "\uXXXX"
// escape), or -1 when there are fewer than four or one is not a digit.
int32_t hex_code_unit(std::string_view text, size_t at);

// Fills `out` from exactly 2 * out.size() digits; false (with `out` in an
// unspecified state) for any other length or a non-digit.
bool decode_hex_into(std::string_view text, std::span<uint8_t> out);

// The bytes of an even run of digits; nullopt otherwise. "" gives no bytes.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace verdanook::common
