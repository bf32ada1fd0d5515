#include "core/digest.h"

#include "common/hex.h"
#include "core/error.h"

namespace verdanook::core {

Digest Digest::of_bytes(std::string_view bytes) { return Digest(common::sha256(bytes)); }

std::expected<Digest, Error> Digest::from_str(std::string_view text) {
  // Only ASCII hex digits count, which also refuses a multi-byte character
  // inside or across a pair and a "+" sign that a general number reader
  // would take.
  std::array<uint8_t, kSize> out{};
  if (!common::decode_hex_into(text, out)) return std::unexpected(Error::invalid_digest(std::string(text)));
  return Digest(out);
}

common::json::Result<Digest> read_digest(const common::json::Value& v) {
  auto text = common::json::read_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  auto digest = Digest::from_str(*text);
  if (!digest) return std::unexpected(common::json::error_at(v.end(), digest.error().message()));
  return *digest;
}

std::string Digest::to_hex() const { return common::to_hex(bytes_); }

}  // namespace verdanook::core
