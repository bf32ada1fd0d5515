// A semantic worker's standard output, cut by arbitrary reads: the pieces
// must concatenate to the input, each at most one read buffer long, holding a
// newline only as its last byte (recordEnd exactly then), and the handoff
// classifier must take any line without failing. The first two bytes seed
// the read sizes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/desktop/backend/semantic_lines.h"

namespace desktop = verdanook::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = data[0] | (uint32_t{data[1]} << 8) | 1u;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::atomic<bool> pending{false};
  desktop::HandoffTracker tracker("0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70", pending);
  std::string joined;
  size_t at = 0;
  while (at < input.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t read = 1 + (seed >> 8) % desktop::kSemanticReadBuffer;
    std::string_view buffer = input.substr(at, read);
    at += buffer.size();
    while (!buffer.empty()) {
      size_t n = desktop::next_piece_length(buffer);
      if (n == 0 || n > buffer.size() || n > desktop::kSemanticReadBuffer) std::abort();
      std::string_view piece = buffer.substr(0, n);
      buffer.remove_prefix(n);
      const bool record_end = piece.back() == '\n';
      if (piece.substr(0, piece.size() - 1).find('\n') != std::string_view::npos) std::abort();
      // A piece stops short of a newline only at the end of the read.
      if (!record_end && !buffer.empty()) std::abort();
      (void)tracker.take(piece);
      joined += piece;
    }
  }
  if (joined != input) std::abort();
  return 0;
}
