/*
 * Draws bytes from getentropy in chunks of at most 256 bytes, and aborts if the source ever fails.
 * random_alnum turns those bytes into uniformly chosen letters and digits by rejecting the bytes
 * that would bias the modulo.
 */
#include "common/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace verdanook::common {

void fill_random(void* data, size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    size_t chunk = size < 256 ? size : 256;  // getentropy's limit
    if (::getentropy(p, chunk) != 0) {
      std::fputs("verdanook: the system random source failed\n", stderr);
      std::abort();
    }
    p += chunk;
    size -= chunk;
  }
}

std::string random_alnum(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  // Rejected bytes can leave a 32-byte batch short, so the loop draws batches until `n` characters
  // are collected. n = 0 draws nothing.
  while (out.size() < n) {
    unsigned char buf[32];
    fill_random(buf, sizeof buf);
    for (unsigned char b : buf) {
      // 62 * 4 = 248: reject the top bytes so every character is equally likely.
      if (b < 248 && out.size() < n) out += kAlphabet[b % 62];
    }
  }
  return out;
}

}  // namespace verdanook::common
