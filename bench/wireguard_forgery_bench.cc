// How many forged handshake responses one core absorbs on the routing task's
// path: find the tunnel a response names, then offer it to that tunnel.
//
// The forger is off-path. It knows our public key (every peer does), so its
// responses carry a valid mac1, and it knows how session indices are made.
// It cannot know a fresh ephemeral key, so every response fails in the end;
// what matters is how much work each one costs us before it does. Sixteen
// tunnels each have an initiation waiting for its response.
//   GuessedIndex: the receiver index the forger expects an initiation of
//                 ours to use (the first of each tunnel's session indices).
//   RandomIndex:  a random 32-bit receiver index.
// Run by hand:
//   build/<dir>/bench/verdanook-wireguard-forgery-bench
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "network/wireguard/cookie.h"
#include "network/wireguard/crypto.h"
#include "network/wireguard/dispatch.h"
#include "network/wireguard/messages.h"
#include "network/wireguard/tunnel.h"

namespace {

namespace wg = verdanook::network::wireguard;
using namespace std::chrono_literals;

constexpr uint32_t kTunnels = 16;
constexpr size_t kForgeries = 4096;

class ManualClock final : public wg::Clock {
 public:
  wg::Instant now() const override { return 1000s; }
  uint64_t unix_nanos() const override { return 1'700'000'000'000'000'000ULL; }
};

wg::PrivateKey key(uint8_t seed) {
  wg::PrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k.bytes[i] = static_cast<uint8_t>(seed * 13 + i);
  return k;
}

std::vector<uint8_t> ipv6_packet(size_t total) {
  std::vector<uint8_t> p(total, 0x5A);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((total - 40) >> 8);
  p[5] = static_cast<uint8_t>(total - 40);
  return p;
}

// Our side: tunnels 1..16 to sixteen peers, each with an initiation out.
struct Router {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::map<uint32_t, std::unique_ptr<wg::Tunnel>> tunnels;
  std::array<uint8_t, wg::kBufferSize> out{};

  Router() {
    for (uint32_t i = 1; i <= kTunnels; ++i) {
      auto t = std::make_unique<wg::Tunnel>(key(1), wg::x25519_public(key(static_cast<uint8_t>(10 + i))), i,
                                            wg::Tunnel::Settings{0s, clock});
      t->encapsulate(ipv6_packet(100), out);
      tunnels.emplace(i, std::move(t));
    }
  }

  wg::TunnelResult dispatch(std::span<const uint8_t> datagram) {
    auto index = wg::receiver_tunnel_index(datagram);
    if (!index) return wg::TunnelResult::error(wg::Failure::UnknownIndex);
    auto it = tunnels.find(*index);
    if (it == tunnels.end()) return wg::TunnelResult::error(wg::Failure::UnknownIndex);
    return it->second->decapsulate(std::nullopt, datagram, out);
  }
};

// A response to `receiver` from nobody, with a valid mac1 for our key.
std::vector<uint8_t> forged_response(uint32_t receiver, std::mt19937& rng, const std::array<uint8_t, 32>& mac1) {
  std::vector<uint8_t> m(wg::kResponseSize, 0);
  wg::store_le32(m.data(), static_cast<uint32_t>(wg::MessageType::Response));
  wg::store_le32(m.data() + wg::kResponseSenderOffset, rng());
  wg::store_le32(m.data() + wg::kResponseReceiverOffset, receiver);
  for (size_t i = wg::kResponseEphemeralOffset; i < wg::kResponseMac1Offset; ++i) m[i] = static_cast<uint8_t>(rng());
  auto tag = wg::mac(mac1, std::span<const uint8_t>(m).first(wg::kResponseMac1Offset));
  std::memcpy(m.data() + wg::kResponseMac1Offset, tag.data(), wg::kMacSize);
  return m;
}

template <typename Receiver>
void run(benchmark::State& state, Receiver receiver) {
  Router router;
  std::mt19937 rng(7);
  auto mac1 = wg::mac1_key(wg::x25519_public(key(1)));
  std::vector<std::vector<uint8_t>> forged;
  for (size_t i = 0; i < kForgeries; ++i) forged.push_back(forged_response(receiver(i, rng), rng, mac1));
  size_t next = 0, accepted = 0;
  for (auto _ : state) {
    auto r = router.dispatch(forged[next]);
    if (r.kind != wg::TunnelResult::Kind::Error) ++accepted;
    next = (next + 1) % forged.size();
  }
  if (accepted != 0) state.SkipWithError("a forged response was accepted");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ForgedResponseGuessedIndex(benchmark::State& state) {
  run(state, [](size_t i, std::mt19937&) { return static_cast<uint32_t>(i % kTunnels + 1) << 8; });
}
BENCHMARK(BM_ForgedResponseGuessedIndex);

void BM_ForgedResponseRandomIndex(benchmark::State& state) {
  run(state, [](size_t, std::mt19937& rng) { return static_cast<uint32_t>(rng()); });
}
BENCHMARK(BM_ForgedResponseRandomIndex);

}  // namespace
