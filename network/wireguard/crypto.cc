/*
 * Builds the protocol's primitives on OpenSSL 3 and libsodium: BLAKE2s hashing, keyed BLAKE2s MAC,
 * HMAC-BLAKE2s and the kdf built on it, X25519, ChaCha20-Poly1305 with a counter nonce, and
 * XChaCha20-Poly1305. Algorithm handles are fetched once into function-local statics and reused.
 * Any OpenSSL failure with valid sizes aborts through check. Only failed authentication, too-short
 * ciphertexts and rejected peer keys return false. aead_seal and aead_open key a new context on
 * every call, while AeadContext keeps one keyed context and changes only the nonce per packet.
 */
#include "network/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/random.h"

namespace verdanook::network::wireguard {
namespace {

// A failure inside OpenSSL with valid sizes means a broken installation;
// carrying on would send unencrypted or unauthenticated bytes.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "verdanook: cryptographic library failure in %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) crypto_failure(what);
}

const EVP_MD* blake2s() {
  // Fetched on the first call and never freed, so the handle lives for the whole process.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    check(m != nullptr, "BLAKE2s fetch");
    return m;
  }();
  return md;
}

EVP_MAC* fetch_mac(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  check(m != nullptr, name);
  return m;
}

EVP_MAC* hmac_algorithm() {
  // Each fetch runs once per process through the static, not on every MAC.
  static EVP_MAC* m = fetch_mac("HMAC");
  return m;
}

EVP_MAC* blake2s_mac_algorithm() {
  static EVP_MAC* m = fetch_mac("BLAKE2SMAC");
  return m;
}

const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    check(cipher != nullptr, "ChaCha20-Poly1305 fetch");
    return cipher;
  }();
  return c;
}

void make_nonce(uint64_t counter, uint8_t nonce[12]) {
  // Four zero bytes, then the counter little-endian: counter 1 gives 00 00 00 00 01 00 00 00 00 00
  // 00 00.
  std::memset(nonce, 0, 4);
  store_le64(nonce + 4, counter);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

EVP_PKEY* private_pkey(const PrivateKey& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), kKeySize);
  check(k != nullptr, "X25519 private key");
  return k;
}

bool cipher_run(EVP_CIPHER_CTX* ctx, bool encrypt, Bytes in, Bytes ad, uint8_t* out, const uint8_t* tag_in,
                uint8_t* tag_out) {
  int len = 0;
  // Passing a null output to the update step feeds associated data; it must come before any
  // plaintext or ciphertext.
  if (!ad.empty()) check(EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1, "AEAD ad");
  if (!in.empty()) check(EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1, "AEAD update");
  if (encrypt) {
    // For sealing, Final produces no further bytes but completes the tag, which is read out after
    // it.
    check(EVP_CipherFinal_ex(ctx, out + in.size(), &len) == 1, "AEAD final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag_out) == 1, "AEAD tag");
    return true;
  }
  // When opening, the expected tag must be set before Final, which returns 0 on a mismatch; that
  // is the only failure here that does not abort.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(tag_in)) == 1, "AEAD tag");
  return EVP_CipherFinal_ex(ctx, out + in.size(), &len) == 1;
}

bool aead_run(Bytes key, const uint8_t nonce[12], bool encrypt, Bytes in, Bytes ad, uint8_t* out) {
  check(key.size() == kKeySize, "AEAD key size");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  check(ctx != nullptr, "AEAD context");
  check(EVP_CipherInit_ex(ctx.get(), chacha20_poly1305(), nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1,
        "AEAD init");
  // When sealing, the tag goes right after the ciphertext, so out needs in.size() + kTagSize
  // bytes.
  if (encrypt) return cipher_run(ctx.get(), true, in, ad, out, nullptr, out + in.size());
  // When opening, the last kTagSize bytes of in are the tag; callers have already checked that in
  // is at least that long.
  Bytes body = in.first(in.size() - kTagSize);
  return cipher_run(ctx.get(), false, body, ad, out, in.data() + body.size(), nullptr);
}

}  // namespace

// OPENSSL_cleanse is not dropped by the optimiser the way a plain memset on a dead buffer can be.
void wipe(void* data, size_t size) { OPENSSL_cleanse(data, size); }

// A size mismatch returns at once; for equal sizes, CRYPTO_memcmp takes the same time whatever the
// contents.
bool equal_ct(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

X25519Key::X25519Key(const PrivateKey& priv) : pkey_(private_pkey(priv)) {
  size_t len = public_.size();
  // The public key is derived once here and cached, so public_key() needs no OpenSSL call.
  check(EVP_PKEY_get_raw_public_key(pkey_, public_.data(), &len) == 1 && len == kKeySize, "X25519 public key");
}

X25519Key X25519Key::generate() { return X25519Key(x25519_generate()); }

// The source is left with a null pkey_, so its destructor frees nothing and its derive returns
// false.
X25519Key::X25519Key(X25519Key&& other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)), public_(other.public_) {}

X25519Key& X25519Key::operator=(X25519Key&& other) noexcept {
  if (this != &other) {
    clear();
    pkey_ = std::exchange(other.pkey_, nullptr);
    public_ = other.public_;
  }
  return *this;
}

X25519Key::~X25519Key() { clear(); }

void X25519Key::clear() {
  EVP_PKEY_free(pkey_);  // OpenSSL wipes the private key it held
  pkey_ = nullptr;
}

bool X25519Key::derive(const PublicKey& peer, SymmetricKey& out) const {
  // Returns false for a moved-from key, for a peer key OpenSSL refuses, for a failed derivation
  // and for an all-zero shared secret.
  if (pkey_ == nullptr) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  check(theirs != nullptr, "X25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(pkey_, nullptr));
  check(ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1, "X25519 derive");
  if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) return false;
  size_t len = out.size();
  // OpenSSL itself refuses an all-zero result; check again so the rule does
  // not depend on its version.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kKeySize) {
    out.clear();
    return false;
  }
  static constexpr std::array<uint8_t, kKeySize> kZero{};
  // An all-zero result comes from a low-order peer point, and it is refused even when OpenSSL has
  // let it through.
  return !equal_ct(out, kZero);
}

// Both helpers build a temporary key, so each call pays for one EVP_PKEY.
PublicKey x25519_public(const PrivateKey& priv) { return X25519Key(priv).public_key(); }

bool x25519(const PrivateKey& priv, const PublicKey& pub, SymmetricKey& out) {
  return X25519Key(priv).derive(pub, out);
}

PrivateKey x25519_generate() {
  PrivateKey k;
  // Raw random bytes are enough, because X25519 clamps the scalar whenever it uses it.
  common::fill_random(k.data(), k.size());
  return k;
}

std::array<uint8_t, kHashSize> hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(ctx != nullptr && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1, "BLAKE2s init");
  // The parts are hashed as one stream: hash({a, b}) equals the hash of a‖b.
  for (Bytes p : parts) check(EVP_DigestUpdate(ctx, p.data(), p.size()) == 1, "BLAKE2s update");
  std::array<uint8_t, kHashSize> out{};
  unsigned len = 0;
  check(EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == kHashSize, "BLAKE2s final");
  EVP_MD_CTX_free(ctx);
  return out;
}

void hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashSize]) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  check(ctx != nullptr, "HMAC context");
  // OSSL_PARAM_construct_utf8_string takes a non-const char*, and a length of 0 lets OpenSSL
  // measure the string itself.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC takes a key of any length, including the 32-byte chaining keys and derived keys used
  // here.
  check(EVP_MAC_init(ctx, key.data(), key.size(), params) == 1, "HMAC init");
  for (Bytes p : parts) check(EVP_MAC_update(ctx, p.data(), p.size()) == 1, "HMAC update");
  size_t len = 0;
  check(EVP_MAC_final(ctx, out, &len, kHashSize) == 1 && len == kHashSize, "HMAC final");
  EVP_MAC_CTX_free(ctx);
}

std::array<uint8_t, kMacSize> mac(Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2s_mac_algorithm());
  check(ctx != nullptr, "BLAKE2s MAC context");
  size_t size = kMacSize;
  // BLAKE2s takes its output length as a parameter, so this is a native kMacSize-byte keyed
  // BLAKE2s, not a 32-byte result cut short.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx, key.data(), key.size(), params) == 1, "BLAKE2s MAC init");
  check(EVP_MAC_update(ctx, data.data(), data.size()) == 1, "BLAKE2s MAC update");
  std::array<uint8_t, kMacSize> out{};
  size_t len = 0;
  check(EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == kMacSize, "BLAKE2s MAC final");
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HKDF with HMAC-BLAKE2s. prk = HMAC(chaining_key, input), then T1 = HMAC(prk, 0x01), T2 =
// HMAC(prk, T1‖0x02), T3 = HMAC(prk, T2‖0x03). Each output pointer receives kHashSize bytes of the
// next T.
void kdf(Bytes chaining_key, Bytes input, std::initializer_list<uint8_t*> outs) {
  Secret<kHashSize> prk;
  hmac(chaining_key, {input}, prk.data());
  Secret<kHashSize> t;
  uint8_t counter = 1;
  size_t produced = 0;
  for (uint8_t* out : outs) {
    // The first round has no previous block, so T1 covers the counter byte alone.
    Bytes previous = produced == 0 ? Bytes() : Bytes(t);
    hmac(prk, {previous, Bytes(&counter, 1)}, t.data());
    std::memcpy(out, t.data(), kHashSize);
    ++counter;
    ++produced;
  }
}

void chacha20_poly1305_seal(Bytes key, Bytes nonce12, Bytes plaintext, Bytes ad, uint8_t* out) {
  check(nonce12.size() == 12, "AEAD nonce size");
  aead_run(key, nonce12.data(), true, plaintext, ad, out);
}

bool chacha20_poly1305_open(Bytes key, Bytes nonce12, Bytes ciphertext, Bytes ad, uint8_t* out) {
  check(nonce12.size() == 12, "AEAD nonce size");
  // A ciphertext shorter than the tag cannot authenticate, so it returns false instead of reaching
  // aead_run's size arithmetic.
  if (ciphertext.size() < kTagSize) return false;
  return aead_run(key, nonce12.data(), false, ciphertext, ad, out);
}

void aead_seal(const SymmetricKey& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  uint8_t nonce[12];
  make_nonce(counter, nonce);
  chacha20_poly1305_seal(key, Bytes(nonce, 12), plaintext, ad, out);
}

bool aead_open(const SymmetricKey& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  uint8_t nonce[12];
  make_nonce(counter, nonce);
  return chacha20_poly1305_open(key, Bytes(nonce, 12), ciphertext, ad, out);
}

void xaead_seal(Bytes key, Bytes nonce24, Bytes plaintext, Bytes ad, uint8_t* out) {
  check(key.size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES && nonce24.size() == kXNonceSize, "XAEAD sizes");
  unsigned long long len = 0;
  // out receives the ciphertext followed by the tag; the secret-nonce argument is unused by this
  // construction, so it is null.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce24.data(), key.data());
}

bool xaead_open(Bytes key, Bytes nonce24, Bytes ciphertext, Bytes ad, uint8_t* out) {
  check(key.size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES && nonce24.size() == kXNonceSize, "XAEAD sizes");
  // Needed before libsodium, so that a short input is rejected here with false.
  if (ciphertext.size() < kTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(), ciphertext.size(), ad.data(),
                                                    ad.size(), nonce24.data(), key.data()) == 0;
}

AeadContext::AeadContext(const SymmetricKey& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  check(ctx_ != nullptr, "AEAD context");
  // The key is installed once with no nonce, and the direction is fixed at construction; seal and
  // open then supply only nonces.
  check(EVP_CipherInit_ex(ctx_, chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1, "AEAD key");
}

AeadContext::AeadContext(AeadContext&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AeadContext& AeadContext::operator=(AeadContext&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);  // wipes the key schedule
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

AeadContext::~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }

// Per packet only the nonce changes: ex2 with no cipher and no key keeps the
// key schedule, and the tag moves through parameters directly rather than
// the ctrl shim, which is most of OpenSSL's fixed cost at packet sizes.
void AeadContext::seal(uint64_t counter, Bytes plaintext, uint8_t* out) {
  uint8_t nonce[12];
  make_nonce(counter, nonce);
  // The direction flag must match the one given at construction: 1 for seal here, 0 for open.
  check(EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 1, nullptr) == 1, "AEAD nonce");
  int len = 0;
  if (!plaintext.empty()) {
    check(EVP_CipherUpdate(ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1, "AEAD update");
  }
  // ChaCha20-Poly1305 is a stream cipher, so Final writes no bytes, but it is needed to finish the
  // tag.
  check(EVP_CipherFinal_ex(ctx_, out + plaintext.size(), &len) == 1, "AEAD final");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plaintext.size(), kTagSize),
      OSSL_PARAM_construct_end()};
  check(EVP_CIPHER_CTX_get_params(ctx_, params) == 1, "AEAD tag");
}

bool AeadContext::open(uint64_t counter, Bytes ciphertext, uint8_t* out) {
  if (ciphertext.size() < kTagSize) return false;
  uint8_t nonce[12];
  make_nonce(counter, nonce);
  // The key schedule stays and only the counter nonce is replaced, so one context serves every
  // packet of a direction.
  check(EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 0, nullptr) == 1, "AEAD nonce");
  size_t body = ciphertext.size() - kTagSize;
  int len = 0;
  if (body > 0) check(EVP_CipherUpdate(ctx_, out, &len, ciphertext.data(), static_cast<int>(body)) == 1, "AEAD update");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                           const_cast<uint8_t*>(ciphertext.data() + body), kTagSize),
                         OSSL_PARAM_construct_end()};
  // The expected tag has to be in place before Final checks it.
  check(EVP_CIPHER_CTX_set_params(ctx_, params) == 1, "AEAD tag");
  uint8_t nothing[kTagSize];
  // With an empty body, Final gets a local buffer instead of out. On false, out may already hold
  // unauthenticated plaintext, which the caller must discard.
  return EVP_CipherFinal_ex(ctx_, body > 0 ? out + body : nothing, &len) == 1;
}

}  // namespace verdanook::network::wireguard
