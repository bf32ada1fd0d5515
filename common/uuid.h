// UUIDs as sessions and backups name them.
//
// Accepted text forms (either letter case): 32 hex digits; the hyphenated
// 8-4-4-4-12 form; the hyphenated form between braces; "urn:uuid:" followed
// by the hyphenated form. The canonical form is the 36-character lower-case
// hyphenated text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace verdanook::common {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // nullopt for anything but the four forms above.
  static std::optional<Uuid> parse(std::string_view text);
  // Version 7: 48-bit Unix milliseconds, version 7, variant 10, 74 random bits.
  static Uuid new_v7();

  std::string canonical() const;
  int version() const { return bytes_[6] >> 4; }
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace verdanook::common
