/*
 * Computes SHA-256 through OpenSSL's EVP interface, both one-shot and incrementally. Every path
 * uses the same algorithm object, which is fetched once on first use. Any failing OpenSSL call
 * goes to openssl_failed, which writes one line to stderr and aborts, so callers never see an
 * error.
 */
#include "common/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace verdanook::common {

namespace {

[[noreturn]] void openssl_failed(const char* call) {
  std::string line = "SHA-256: ";
  line += call;
  line += " failed: ";
  // This takes the earliest error queued on this thread; with an empty queue the default reason
  // stays.
  const unsigned long code = ERR_get_error();
  char reason[256] = "no reason given";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  line += reason;
  line += '\n';
  // Best effort: the process ends either way.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

// Fetched once: EVP_sha256() would look the algorithm up again per context,
// which costs more than hashing the short identities the network derives.
const EVP_MD* sha256_algorithm() {
  // The static is initialised once, thread-safely, and the fetched object is kept for the life of
  // the process.
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) openssl_failed("EVP_MD_fetch");
    return fetched;
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) openssl_failed("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx_, sha256_algorithm(), nullptr) != 1) openssl_failed("EVP_DigestInit_ex");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t size) {
  // A zero-length update never reaches OpenSSL, so update(nullptr, 0) is a no-op.
  if (size != 0 && EVP_DigestUpdate(ctx_, data, size) != 1) openssl_failed("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // The length is checked as well, so a digest of any size other than 32 bytes also aborts.
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) openssl_failed("EVP_DigestFinal_ex");
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_algorithm(), nullptr) != 1 || len != out.size()) {
    openssl_failed("EVP_Digest");
  }
  return out;
}

Sha256Digest sha256(std::string_view data) {
  // This only reinterprets the bytes as uint8_t; nothing is copied.
  return sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace verdanook::common
