#include "core/digest.h"

#include <cstdlib>

#include "core/error.h"

namespace verdanook::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Allocation failure or a missing SHA-256 leaves nothing sensible to do.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t size) {
  if (size && EVP_DigestUpdate(ctx_, data, size) != 1) std::abort();
}

Digest Sha256::finish() {
  std::array<uint8_t, Digest::kSize> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) std::abort();
  return Digest(out);
}

Digest Digest::of_bytes(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

std::expected<Digest, Error> Digest::from_str(std::string_view text) {
  // Only ASCII hex digits count, which also refuses a multi-byte character
  // inside or across a pair and a "+" sign that a general number reader
  // would take.
  if (text.size() != 2 * kSize) return std::unexpected(Error::invalid_digest(std::string(text)));
  std::array<uint8_t, kSize> out{};
  for (size_t i = 0; i < kSize; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(Error::invalid_digest(std::string(text)));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Digest(out);
}

common::json::Result<Digest> read_digest(const common::json::Value& v) {
  auto text = common::json::read_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  auto digest = Digest::from_str(*text);
  if (!digest) return std::unexpected(common::json::error_at(v.end(), digest.error().message()));
  return *digest;
}

std::string Digest::to_hex() const {
  std::string out(2 * kSize, '0');
  for (size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 0xF];
  }
  return out;
}

}  // namespace verdanook::core
