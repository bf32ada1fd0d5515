// SHA-256, one-shot and incremental, over OpenSSL's EVP interface.
//
// The algorithm is fetched once per process and shared. A failing OpenSSL
// call (no memory for a context, no SHA-256 in the loaded providers) is not
// something a caller can handle or retry: the process prints one line naming
// the call and OpenSSL's reason on standard error and aborts. Any thread may
// hash; one Sha256 object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// OpenSSL's context, declared here so its headers stay out of every user.
struct evp_md_ctx_st;

namespace verdanook::common {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);

// An incremental hash: update any number of times, then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything given; the object is spent afterwards.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace verdanook::common
