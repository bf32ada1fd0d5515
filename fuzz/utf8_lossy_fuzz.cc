// Lossy UTF-8 decoding against a reference model of the WHATWG decoder
// (each maximal ill-formed subpart becomes one U+FFFD), with the validity
// check agreeing on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace {

std::string reference_lossy(std::string_view s) {
  const std::string replacement = "\xef\xbf\xbd";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char c = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
      if (j >= s.size() || c < lower || c > upper) {
        ok = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      out += replacement;  // the offending byte (at j) starts the next round
    }
    i = j;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string lossy = verdanook::common::lossy_utf8(input);
  std::string expected = reference_lossy(input);
  if (lossy != expected) std::abort();
  if (!verdanook::common::is_valid_utf8(lossy)) std::abort();
  if (verdanook::common::is_valid_utf8(input) != (expected == input)) std::abort();
  return 0;
}
