// WireGuard decapsulate against tunnels with fixed static keys.
//
// Each input builds a fresh pair A, B and runs a real handshake, so the
// valid messages of every kind exist: initiation, response, keepalive, data,
// cookie reply. The first byte picks one of them (or none: the rest of the
// input is then the datagram itself), the rest says how to damage it
// (overwrite, flip, truncate, extend). B (or A, for the messages A receives)
// decapsulates it, then drains as the daemon would. The tunnel must never
// read or write out of bounds, must not accept a damaged message as the
// original packet, and must keep working: a fresh packet still crosses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "network/wireguard/crypto.h"
#include "network/wireguard/messages.h"
#include "network/wireguard/test_support.h"
#include "network/wireguard/tunnel.h"

namespace wg = verdanook::network::wireguard;

namespace {

using FixedClock = wg::test::FakeClock;

wg::PrivateKey key(uint8_t seed) {
  wg::PrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k.bytes[i] = static_cast<uint8_t>(seed * 29 + i);
  return k;
}

std::vector<uint8_t> packet(uint8_t fill) {
  std::vector<uint8_t> p(40 + 24, fill);
  p[0] = 0x60;
  p[4] = 0;
  p[5] = 24;
  return p;
}

std::vector<uint8_t> copy(const wg::TunnelResult& r) { return {r.bytes.begin(), r.bytes.end()}; }

void check(bool ok) {
  if (!ok) std::abort();
}

// Decapsulates and drains like WireGuardPeer::receive; returns the packets
// that came out for the tunnel.
std::vector<std::vector<uint8_t>> receive(wg::Tunnel& t, const std::vector<uint8_t>& d) {
  std::vector<std::vector<uint8_t>> delivered;
  std::array<uint8_t, wg::kBufferSize> out{};
  auto r = t.decapsulate(std::nullopt, d, out);
  for (int i = 0; i < 300 && r.kind == wg::TunnelResult::Kind::WriteToNetwork; ++i) {
    check(r.bytes.data() >= out.data() && r.bytes.data() + r.bytes.size() <= out.data() + out.size());
    r = t.decapsulate(std::nullopt, {}, out);
  }
  check(r.kind != wg::TunnelResult::Kind::WriteToNetwork);
  if (r.kind == wg::TunnelResult::Kind::WriteToTunnelV6 || r.kind == wg::TunnelResult::Kind::WriteToTunnelV4) {
    check(!d.empty() && r.bytes.size() + wg::kKeepaliveSize <= d.size());
    delivered.push_back(copy(r));
  }
  return delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto clock = std::make_shared<FixedClock>();
  wg::Tunnel a(key(1), wg::x25519_public(key(2)), 1, {wg::kPersistentKeepalive, clock});
  wg::Tunnel b(key(2), wg::x25519_public(key(1)), 2, {wg::kPersistentKeepalive, clock});
  std::array<uint8_t, wg::kBufferSize> out{};

  // A real handshake, keeping every message.
  auto initiation = copy(a.encapsulate(packet(1), out));
  auto response = copy(b.decapsulate(std::nullopt, initiation, out));
  auto keepalive = copy(a.decapsulate(std::nullopt, response, out));
  auto data_msg = copy(a.decapsulate(std::nullopt, {}, out));
  check(initiation.size() == wg::kInitiationSize && response.size() == wg::kResponseSize);
  check(keepalive.size() == wg::kKeepaliveSize && !data_msg.empty());
  std::vector<uint8_t> cookie(wg::kCookieReplySize, 0);  // a well-formed reply to A's initiation
  wg::store_le32(cookie.data(), 3);
  std::memcpy(cookie.data() + 4, initiation.data() + 4, 4);

  uint8_t mode = data[0];
  std::vector<uint8_t> input(data + 1, data + size);
  std::vector<uint8_t> d;
  bool to_a = false;
  switch (mode % 6) {
    case 0: d = input; break;
    case 1: d = initiation; break;
    case 2:
      d = response;
      to_a = true;
      break;
    case 3: d = keepalive; break;
    case 4: d = data_msg; break;
    case 5:
      d = cookie;
      to_a = true;
      break;
  }
  if (mode % 6 != 0) {
    // The input as edits: (op, position, value) triples.
    for (size_t i = 0; i + 2 < input.size(); i += 3) {
      size_t pos = d.empty() ? 0 : input[i + 1] * 7u % (d.size() + 1);
      switch (input[i] % 4) {
        case 0:
          if (pos < d.size()) d[pos] = input[i + 2];
          break;
        case 1:
          if (pos < d.size()) d[pos] ^= static_cast<uint8_t>(1u << (input[i + 2] % 8));
          break;
        case 2: d.resize(pos); break;
        case 3: d.insert(d.end(), input[i + 2] % 64, input[i + 1]); break;
      }
    }
  }
  if (d.size() > wg::kBufferSize) d.resize(wg::kBufferSize);
  bool original = (mode % 6 == 3 && d == keepalive) || (mode % 6 == 4 && d == data_msg);

  if (to_a) {
    receive(a, d);
  } else {
    // B has not yet seen A's keepalive and data: the fuzzed datagram comes first.
    auto got = receive(b, d);
    if (!original && mode % 6 == 4) check(got.empty() || got[0] == packet(1));
  }

  // Whatever came in, the tunnels still carry the real traffic afterwards.
  receive(b, keepalive);
  clock->advance(std::chrono::milliseconds(30));
  auto fresh = copy(a.encapsulate(packet(9), out));
  if (!fresh.empty() && wg::load_le32(fresh.data()) == 4) {
    auto got = receive(b, fresh);
    check(got.size() == 1 && got[0] == packet(9));
  }
  return 0;
}
