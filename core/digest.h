// Digest: the SHA-256 value that names every stored object and snapshot.
//
// Text form: 64 lower-case hex characters, byte order, high nibble first.
// Digests order by their bytes, which is also the order of their text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/sha256.h"

namespace verdanook::core {

class Error;

class Digest {
 public:
  static constexpr size_t kSize = 32;

  Digest() = default;
  // From a finished common::Sha256.
  explicit Digest(const common::Sha256Digest& bytes) : bytes_(bytes) {}

  static Digest of_bytes(std::string_view bytes);
  // Exactly 64 ASCII hex digits (either case); anything else is
  // InvalidDigest carrying the whole input.
  static std::expected<Digest, Error> from_str(std::string_view text);

  std::string to_hex() const;
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

  auto operator<=>(const Digest&) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// A digest in JSON: a string parsed by Digest::from_str; a bad one is a JSON
// error carrying InvalidDigest's message at the value's end.
common::json::Result<Digest> read_digest(const common::json::Value& v);

}  // namespace verdanook::core
