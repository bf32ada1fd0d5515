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

#include <openssl/evp.h>

#include "common/json_read.h"

namespace verdanook::core {

class Error;

class Digest {
 public:
  static constexpr size_t kSize = 32;

  Digest() = default;
  explicit Digest(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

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

// Incremental SHA-256. Not copyable; one per running hash.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

// A digest in JSON: a string parsed by Digest::from_str; a bad one is a JSON
// error carrying InvalidDigest's message at the value's end.
common::json::Result<Digest> read_digest(const common::json::Value& v);

}  // namespace verdanook::core
