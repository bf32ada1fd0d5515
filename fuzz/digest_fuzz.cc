// Digest::from_str accepts exactly 64 hex digits of either case; a success
// must print back as the input in lower case, a failure must carry the whole
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/error.h"

using verdanook::core::Digest;
using verdanook::core::Error;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool well_formed = input.size() == 2 * Digest::kSize;
  for (char c : input) well_formed = well_formed && is_hex(c);

  auto digest = Digest::from_str(input);
  if (digest.has_value() != well_formed) std::abort();
  if (!digest) {
    if (digest.error().kind() != Error::Kind::InvalidDigest || digest.error().text() != input) std::abort();
    (void)digest.error().message();
    return 0;
  }
  std::string hex = digest->to_hex();
  if (hex.size() != input.size()) std::abort();
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] != lower(input[i])) std::abort();
  }
  auto again = Digest::from_str(hex);
  if (!again || *again != *digest) std::abort();
  return 0;
}
