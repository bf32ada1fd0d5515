// A network device's MAC address and its text form: six groups of two
// hexadecimal digits separated by ':', either letter case
// ("02:86:a4:27:75:7a"). Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace verdanook::vzl {

class MACAddress {
 public:
  explicit MACAddress(std::array<uint8_t, 6> bytes) : bytes_(bytes) {}

  // The address written as above, or nullopt for any other text.
  static std::optional<MACAddress> parse(std::string_view text);

  const std::array<uint8_t, 6>& bytes() const { return bytes_; }
  // Lower-case text form.
  std::string string() const;

  friend bool operator==(const MACAddress&, const MACAddress&) = default;

 private:
  std::array<uint8_t, 6> bytes_;
};

}  // namespace verdanook::vzl
