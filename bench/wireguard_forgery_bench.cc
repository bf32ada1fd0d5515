// How many forged handshake responses one core absorbs on the routing task's
// path: find the tunnel a response names, then offer it to that tunnel.
//
// The forger is off-path. It knows our public key (every peer does), so its
// responses carry a valid mac1, and it knows how session indices are made.
// It cannot know a fresh ephemeral key, so every response fails in the end;
// what matters is how much work each one costs us before it does. Sixteen
// tunnels each have an initiation waiting for its response.
//   GuessedIndex: tunnel number << 8, the guess that hits a pending
//                 initiation when session indices are derived from the
//                 tunnel number and a counter.
//   RandomIndex:  a random 32-bit receiver index.
//   LiveIndex:    the pending initiation's own index, what a lucky guess
//                 costs (with random indices, 16 in 2^32 guesses are lucky).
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
#include "network/wireguard/test_support.h"
#include "network/wireguard/tunnel.h"

namespace {

namespace wg = verdanook::network::wireguard;
using ManualClock = wg::test::FakeClock;

wg::PrivateKey key(uint8_t seed) { return wg::test::private_key(seed); }
// An IPv6 packet of `total` bytes, header included.
std::vector<uint8_t> ipv6_packet(size_t total) { return wg::test::ipv6_packet(total - 40, 0x5A); }
using namespace std::chrono_literals;

constexpr uint32_t kTunnels = 16;
constexpr size_t kForgeries = 4096;

// Our side: tunnels 1..16 to sixteen peers, each with an initiation out,
// their session indices in one table.
struct Router {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<wg::SessionIndexTable> indices = std::make_shared<wg::SessionIndexTable>();
  std::map<uint32_t, std::unique_ptr<wg::Tunnel>> tunnels;
  std::vector<uint32_t> pending;  // each tunnel's initiation's sender index
  std::array<uint8_t, wg::kBufferSize> out{};

  Router() {
    for (uint32_t i = 1; i <= kTunnels; ++i) {
      auto t = std::make_unique<wg::Tunnel>(key(1), wg::x25519_public(key(static_cast<uint8_t>(10 + i))), i,
                                            wg::Tunnel::Settings{0s, clock, indices, nullptr});
      auto init = t->encapsulate(ipv6_packet(100), out);
      pending.push_back(wg::load_le32(init.bytes.data() + wg::kInitiationSenderOffset));
      tunnels.emplace(i, std::move(t));
    }
  }

  wg::TunnelResult dispatch(std::span<const uint8_t> datagram) {
    auto index = wg::receiver_tunnel_index(*indices, datagram);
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
  for (size_t i = 0; i < kForgeries; ++i) forged.push_back(forged_response(receiver(router, i, rng), rng, mac1));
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
  run(state, [](const Router&, size_t i, std::mt19937&) { return static_cast<uint32_t>(i % kTunnels + 1) << 8; });
}
BENCHMARK(BM_ForgedResponseGuessedIndex);

void BM_ForgedResponseRandomIndex(benchmark::State& state) {
  run(state, [](const Router&, size_t, std::mt19937& rng) { return static_cast<uint32_t>(rng()); });
}
BENCHMARK(BM_ForgedResponseRandomIndex);

void BM_ForgedResponseLiveIndex(benchmark::State& state) {
  run(state, [](const Router& r, size_t i, std::mt19937&) { return r.pending[i % r.pending.size()]; });
}
BENCHMARK(BM_ForgedResponseLiveIndex);

}  // namespace
