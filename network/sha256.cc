#include "network/sha256.h"

// The low-level interface is deprecated in OpenSSL 3 but still shipped; it is
// several times faster than EVP for the one-block messages hashed per frame
// (no provider fetch, no context allocation).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace verdanook::network {

Sha256Digest sha256(std::span<const uint8_t> data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace verdanook::network
