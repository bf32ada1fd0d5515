/*
 * Converts between bytes and hexadecimal text. Encoding appends two lower-case digits per byte
 * from kLowerHexDigits, and every decoder maps characters through hex_digit_value, refusing the
 * whole input at the first non-digit.
 */
#include "common/hex.h"

namespace verdanook::common {

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  // Reserving space once covers the two characters per byte.
  out.reserve(out.size() + 2 * bytes.size());
  for (uint8_t b : bytes) {
    // Emits the high nibble first, so 0x5a gives '5' and then 'a'.
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0xF];
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::string to_hex(std::string_view bytes) {
  // Reading the characters as unsigned bytes makes '\xff' encode as "ff".
  return to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t hex_code_unit(std::string_view text, size_t at) {
  // Testing at > size first keeps size - at from wrapping; with size 5 and at 2, only 3 digits
  // remain, so the result is -1.
  if (at > text.size() || text.size() - at < 4) return -1;
  int32_t unit = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int digit = hex_digit_value(text[at + k]);
    if (digit < 0) return -1;
    // "00e9" accumulates to 233; four digits peak at 0xFFFF, so -1 cannot be a real result.
    unit = unit * 16 + digit;
  }
  return unit;
}

bool decode_hex_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "be", this gives 11 << 4 | 14 = 0xbe.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // An odd length is refused before the vector is sized; "" gives an empty vector because the
  // decode loop never runs.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!decode_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace verdanook::common
