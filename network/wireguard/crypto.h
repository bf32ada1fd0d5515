// The primitives WireGuard is built from, on OpenSSL 3 and libsodium:
//
//   DH     X25519 (RFC 7748); an all-zero shared secret is refused
//   AEAD   ChaCha20-Poly1305 (RFC 8439), nonce = 4 zero bytes ‖ u64 LE counter
//   XAEAD  XChaCha20-Poly1305 (cookie replies only)
//   HASH   BLAKE2s-256;  HMAC  HMAC-BLAKE2s;  MAC  keyed BLAKE2s, 16 bytes
//   KDFn   n outputs from HMAC chains, as the Noise framework defines
//
// Secrets live in Secret<N>, which wipes itself; tags and MACs are compared
// with equal_ct. Every function is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "network/wireguard/messages.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace verdanook::network::wireguard {

using Bytes = std::span<const uint8_t>;
using PublicKey = std::array<uint8_t, kKeySize>;

void wipe(void* data, size_t size);
// Wipes the bytes a vector holds (its size, not its capacity).
inline void wipe(std::vector<uint8_t>& bytes) { wipe(bytes.data(), bytes.size()); }

// Fixed-size secret bytes, wiped when destroyed or overwritten by a move.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(bytes.data(), N); }
  void clear() { wipe(bytes.data(), N); }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return N; }
  operator Bytes() const { return Bytes(bytes); }
};
using PrivateKey = Secret<kKeySize>;
using SymmetricKey = Secret<kKeySize>;

// Constant-time equality of two equally long byte strings.
bool equal_ct(Bytes a, Bytes b);

// X25519. `x25519` fails (false) when the shared secret is all zeros, which
// a low-order public key produces.
PublicKey x25519_public(const PrivateKey& priv);
bool x25519(const PrivateKey& priv, const PublicKey& pub, SymmetricKey& out);
PrivateKey x25519_generate();

// A private X25519 key prepared once for many DH (OpenSSL derives the public
// key when it loads a private one, so loading per DH would double the cost).
// Move-only; the key material is wiped when it is freed.
class X25519Key {
 public:
  X25519Key() = default;
  explicit X25519Key(const PrivateKey& priv);
  static X25519Key generate();
  X25519Key(X25519Key&& other) noexcept;
  X25519Key& operator=(X25519Key&& other) noexcept;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  ~X25519Key();

  bool valid() const { return pkey_ != nullptr; }
  const PublicKey& public_key() const { return public_; }
  // False when the shared secret is all zeros (a low-order peer key).
  bool derive(const PublicKey& peer, SymmetricKey& out) const;
  void clear();

 private:
  EVP_PKEY* pkey_ = nullptr;
  PublicKey public_{};
};

// HASH over the concatenation of the parts.
std::array<uint8_t, kHashSize> hash(std::initializer_list<Bytes> parts);
// HMAC-BLAKE2s.
void hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashSize]);
// Keyed BLAKE2s with a 16-byte digest (the digest length is part of the
// parameter block: this is not a truncated BLAKE2s-256). Keys of 1..32 bytes.
std::array<uint8_t, kMacSize> mac(Bytes key, Bytes data);

// KDF: writes 1..3 outputs of 32 bytes. `outs` entries may alias `chaining_key`.
void kdf(Bytes chaining_key, Bytes input, std::initializer_list<uint8_t*> outs);

// ChaCha20-Poly1305 with a caller's 12-byte nonce (for the published vectors).
void chacha20_poly1305_seal(Bytes key, Bytes nonce12, Bytes plaintext, Bytes ad, uint8_t* out);
bool chacha20_poly1305_open(Bytes key, Bytes nonce12, Bytes ciphertext, Bytes ad, uint8_t* out);

// One-shot AEAD. `out` gets plaintext.size() + 16 bytes on seal, and
// ciphertext.size() - 16 on open; open fails (false) on a bad tag.
void aead_seal(const SymmetricKey& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
bool aead_open(const SymmetricKey& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);
void xaead_seal(Bytes key, Bytes nonce24, Bytes plaintext, Bytes ad, uint8_t* out);
bool xaead_open(Bytes key, Bytes nonce24, Bytes ciphertext, Bytes ad, uint8_t* out);

// A ChaCha20-Poly1305 context keyed once, for the many packets of one
// session direction. Not thread-safe; movable, not copyable.
class AeadContext {
 public:
  AeadContext() = default;
  AeadContext(const SymmetricKey& key, bool encrypt);
  AeadContext(AeadContext&& other) noexcept;
  AeadContext& operator=(AeadContext&& other) noexcept;
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  ~AeadContext();

  // `out` gets plaintext.size() + 16 bytes (ciphertext ‖ tag); in place is fine.
  void seal(uint64_t counter, Bytes plaintext, uint8_t* out);
  // `out` gets ciphertext.size() - 16 bytes; false on a bad tag.
  bool open(uint64_t counter, Bytes ciphertext, uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace verdanook::network::wireguard
