/*
 * Parses UUIDs from the four accepted text forms, makes version 7 values and formats the canonical
 * text. parse chooses the form by length alone, removes the braces or the prefix, and passes the
 * rest to parse_digits, which fills 16 bytes two hex digits at a time. new_v7 writes the
 * millisecond clock big-endian into the first six bytes and fills the rest from fill_random. It
 * then overwrites the version and variant bits.
 */
#include "common/uuid.h"

#include <chrono>

#include "common/hex.h"
#include "common/random.h"

namespace verdanook::common {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr size_t kHexLength = 32;
constexpr size_t kHyphenatedLength = 36;

// The offsets of the four hyphens in the 36-character 8-4-4-4-12 form.
bool is_hyphen_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Reads 32 hex digits, skipping the hyphens of the 8-4-4-4-12 form when
// `hyphenated`; every other character is refused.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  std::array<uint8_t, 16> bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(text[i]);
    if (v < 0) return std::nullopt;
    // Each digit shifts the byte left by four bits, so the first digit of a pair lands in the high
    // nibble; for example, '8' then '9' give 0x89. The length checks in parse leave exactly 32
    // digits here.
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] << 4 | v);
    ++digit;
  }
  return Uuid(bytes);
}

// Folds only the letters A to Z; every other byte must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == kHexLength) return parse_digits(text, false);
  if (text.size() == kHyphenatedLength) return parse_digits(text, true);
  // Only a 38-byte string reaches this branch, so braces are accepted only around the hyphenated
  // form.
  if (text.size() == kHyphenatedLength + 2 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, kHyphenatedLength), true);
  }
  // A 45-byte string whose first nine bytes match the prefix in either case.
  if (text.size() == kUrnPrefix.size() + kHyphenatedLength &&
      equals_ignoring_case(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    return parse_digits(text.substr(kUrnPrefix.size()), true);
  }
  return std::nullopt;
}

Uuid Uuid::new_v7() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  fill_random(bytes.data() + 6, bytes.size() - 6);
  // Sets the high nibble of byte 6 to 7 and keeps its low four random bits. Byte 8 keeps six
  // random bits under the top bits 10.
  bytes[6] = static_cast<uint8_t>(0x70 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<uint8_t>(0x80 | (bytes[8] & 0x3F));
  return Uuid(bytes);
}

std::string Uuid::canonical() const {
  std::string out;
  out.reserve(kHyphenatedLength);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    append_hex(out, std::span<const uint8_t>(bytes_).subspan(i, 1));
  }
  return out;
}

}  // namespace verdanook::common
