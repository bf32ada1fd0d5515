// The link listener's reading loop must deliver exactly the frames the
// router frame stream rules allow, each in a buffer of its own size, stop at
// the first length outside 54..1294 with "invalid virtual NIC frame", and
// survive any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "network/daemon/link.h"
#include "network/daemon/testing/event_harness.h"

namespace nd = verdanook::network::daemon;

namespace {

// Well below both the socket buffer and the event channel: nothing blocks
// and nothing is shed, so the delivered frames can be compared exactly.
constexpr size_t kMaxInput = 32 * 1024;

struct Expected {
  std::vector<std::vector<uint8_t>> frames;
  enum { Ok, Invalid, Truncated } end = Ok;
};

// The rules restated independently of the listener.
Expected model(std::span<const uint8_t> in) {
  Expected e;
  size_t at = 0;
  for (;;) {
    if (in.size() - at < 4) return e;
    const uint32_t n = uint32_t{in[at]} << 24 | uint32_t{in[at + 1]} << 16 | uint32_t{in[at + 2]} << 8 | in[at + 3];
    at += 4;
    if (n < 54 || n > 1294) {
      e.end = Expected::Invalid;
      return e;
    }
    if (in.size() - at < n) {
      e.end = Expected::Truncated;
      return e;
    }
    e.frames.emplace_back(in.begin() + at, in.begin() + at + n);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const Expected expected = model({data, size});

  auto origin = std::make_shared<const nd::LinkOrigin>();
  auto run = nd::testing::run_reading_loop({data, size}, [&](nd::UnixSocket& socket, const nd::EventSender& events) {
    return nd::read_link_frames(socket, origin, events);
  });

  size_t index = 0;
  for (auto& event : run.events) {
    auto* frame = std::get_if<nd::LinkFrame>(&event);
    if (!frame || index >= expected.frames.size() || frame->frame != expected.frames[index]) std::abort();
    if (frame->frame.capacity() != frame->frame.size()) std::abort();
    ++index;
  }
  if (index != expected.frames.size()) std::abort();
  switch (expected.end) {
    case Expected::Ok:
      if (!run.result.has_value()) std::abort();
      break;
    case Expected::Invalid:
      if (run.result.has_value() || run.result.error().message() != nd::kInvalidLinkFrame) std::abort();
      break;
    case Expected::Truncated:
      if (run.result.has_value() || run.result.error().message() == nd::kInvalidLinkFrame) std::abort();
      break;
  }
  return 0;
}
