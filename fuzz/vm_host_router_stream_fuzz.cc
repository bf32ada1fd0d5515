// The network bridge's reading of the router stream must match a plain
// restatement of its rules, whatever the bytes and wherever the reads split
// them: the same frames in the same order, and failure at the same point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vm-host/router_frames.h"

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  bool failed = false;
};

// The rules read straight off the whole stream at once.
Outcome reference(std::span<const uint8_t> stream) {
  Outcome out;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    const uint32_t length =
        uint32_t{stream[at]} << 24 | uint32_t{stream[at + 1]} << 16 | uint32_t{stream[at + 2]} << 8 | stream[at + 3];
    if (length < 54 || length > 1294) {
      out.failed = true;
      break;
    }
    if (stream.size() - at - 4 < length) break;
    out.frames.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at + 4),
                            stream.begin() + static_cast<ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the read sizes (1..4096, as the pump's buffer);
  // the rest is the stream.
  if (size < 2) return 0;
  const size_t piece = (size_t{data[0]} << 8 | data[1]) % 4096 + 1;
  const std::span<const uint8_t> stream(data + 2, size - 2);

  verdanook::vm_host::RouterFrames frames;
  Outcome got;
  for (size_t at = 0; at < stream.size() && !got.failed; at += piece) {
    const auto chunk = stream.subspan(at, std::min(piece, stream.size() - at));
    got.failed = !frames.take(
        chunk, [&](std::span<const uint8_t> frame) { got.frames.emplace_back(frame.begin(), frame.end()); });
  }
  const Outcome want = reference(stream);
  if (got.failed != want.failed || got.frames != want.frames) std::abort();

  // After reset it reads a fresh stream from its start.
  frames.reset();
  const uint8_t one[58] = {0, 0, 0, 54};
  size_t count = 0;
  if (!frames.take(std::span<const uint8_t>(one, sizeof one), [&](std::span<const uint8_t>) { ++count; }) ||
      count != 1) {
    std::abort();
  }
  return 0;
}
