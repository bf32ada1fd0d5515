// decode_frame and the router frame stream must accept exactly the frames
// their rules allow, borrow rather than copy, and survive any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "network/frame_stream.h"
#include "network/packet.h"

namespace net = verdanook::network;

namespace {

const verdanook::common::Uuid kSession = *verdanook::common::Uuid::parse("00000000-0000-4000-8000-000000000001");

// The rules restated independently of the decoder.
bool acceptable(std::span<const uint8_t> f, const net::MacAddress& mac) {
  if (f.size() < 54 || f.size() > 1294) return false;
  if (f[12] != 0x86 || f[13] != 0xDD) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (f[6 + i] != mac[i]) return false;
  }
  return (f[14] >> 4) == 6 && size_t(f[18] << 8 | f[19]) + 54 == f.size() && f[21] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const net::MacAddress mac = net::zuzi_mac(kSession);
  std::span<const uint8_t> input(data, size);

  // The first bytes of many inputs are not the moon's MAC; give the decoder a
  // copy with the right source MAC too, so the later checks are reached.
  std::vector<uint8_t> patched(input.begin(), input.end());
  if (patched.size() >= 12) std::copy(mac.begin(), mac.end(), patched.begin() + 6);
  for (std::span<const uint8_t> frame : {input, std::span<const uint8_t>(patched)}) {
    const auto packet = net::decode_frame(frame, kSession);
    if (packet.has_value() != acceptable(frame, mac)) std::abort();
    if (packet && (packet->bytes.data() != frame.data() + 14 || packet->bytes.size() != frame.size() - 14)) {
      std::abort();
    }
    if (packet) {
      const auto again = net::encode_frame(packet->bytes, kSession, kSession);
      if (!net::decode_frame(again, kSession)) std::abort();
    }
  }

  // The same bytes as a stream, fed in pieces whose size the first byte picks.
  net::FrameStreamReader reader;
  const size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
  for (size_t at = 0; at < size; at += piece) {
    std::span<const uint8_t> chunk = input.subspan(at, std::min(piece, size - at));
    while (!chunk.empty()) {
      const auto frame = reader.next(chunk);
      if (!frame) return 0;
      if (*frame && ((*frame)->size() < 54 || (*frame)->size() > 1294)) std::abort();
    }
  }
  return 0;
}
