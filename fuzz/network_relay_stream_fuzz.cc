// The relay listener's reading loop must skip empty messages, deliver
// exactly the (planet, datagram) pairs of lengths 48..2064, each datagram in
// a buffer of its own size, stop at any other length with "invalid
// encrypted relay frame", and survive any bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "network/daemon/relay.h"
#include "network/daemon/testing/event_harness.h"

namespace nd = verdanook::network::daemon;

namespace {

// Well below both the socket buffer and the event channel: nothing blocks
// and nothing is shed, so the delivered datagrams can be compared exactly.
constexpr size_t kMaxInput = 32 * 1024;

struct Message {
  std::array<uint8_t, 16> planet;
  std::vector<uint8_t> datagram;
};

struct Expected {
  std::vector<Message> messages;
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
    if (n == 0) continue;
    if (n < 48 || n > 2064) {
      e.end = Expected::Invalid;
      return e;
    }
    if (in.size() - at < n) {
      e.end = Expected::Truncated;
      return e;
    }
    Message m;
    std::copy(in.begin() + at, in.begin() + at + 16, m.planet.begin());
    m.datagram.assign(in.begin() + at + 16, in.begin() + at + n);
    e.messages.push_back(std::move(m));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const Expected expected = model({data, size});

  auto run = nd::testing::run_reading_loop({data, size}, nd::read_relay_messages);

  size_t index = 0;
  for (auto& event : run.events) {
    auto* got = std::get_if<nd::RelayDatagram>(&event);
    if (!got || index >= expected.messages.size()) std::abort();
    const Message& want = expected.messages[index];
    if (got->planet.bytes() != want.planet || got->datagram != want.datagram) std::abort();
    if (got->datagram.capacity() != got->datagram.size()) std::abort();
    ++index;
  }
  if (index != expected.messages.size()) std::abort();
  switch (expected.end) {
    case Expected::Ok:
      if (!run.result.has_value()) std::abort();
      break;
    case Expected::Invalid:
      if (run.result.has_value() || run.result.error().message() != nd::kInvalidRelayFrame) std::abort();
      break;
    case Expected::Truncated:
      if (run.result.has_value() || run.result.error().message() == nd::kInvalidRelayFrame) std::abort();
      break;
  }
  return 0;
}
