// A semantic worker's standard error, fed in arbitrary splits, must give the
// same messages as fed whole; each message is UTF-8 and not blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/backend/semantic_lines.h"
#include "common/utf8.h"

namespace desktop = verdanook::desktop;

namespace {

// With seed 0 the whole input goes in one feed; otherwise an LCG picks each piece's length, from 1
// to 9000 bytes.
std::vector<std::string> lines_of(std::string_view input, uint32_t seed) {
  std::vector<std::string> out;
  desktop::StderrLines lines([&](std::string text) { out.push_back(std::move(text)); });
  size_t at = 0;
  while (at < input.size()) {
    size_t n = input.size() - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = 1 + (seed >> 8) % 9000;
    }
    lines.feed(input.substr(at, n));
    // The last piece can ask for more than remains, so the step is clipped to the bytes left.
    at += std::min(n, input.size() - at);
  }
  lines.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Setting the low bit keeps the seed nonzero, so this call always takes the split path. For
  // example, the bytes 0x00 0x00 give seed 1.
  uint32_t seed = data[0] | (uint32_t{data[1]} << 8) | 1u;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto whole = lines_of(input, 0);
  if (lines_of(input, seed) != whole) std::abort();
  for (const auto& text : whole) {
    if (!verdanook::common::is_valid_utf8(text)) std::abort();
    // A message of nothing but these whitespace characters counts as blank.
    if (text.find_first_not_of(" \t\n\r\v\f") == std::string::npos) std::abort();
  }
  return 0;
}
