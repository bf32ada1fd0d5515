// Micro-benchmarks of our WireGuard implementation: the per-packet work of
// one established tunnel at 1,280 bytes (compare with
// `openssl speed -evp chacha20-poly1305 -bytes 1280`, the cipher alone) and
// complete handshakes on one core. Run by hand:
//   build/<dir>/bench/verdanook-wireguard-bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/wireguard/cookie.h"
#include "network/wireguard/crypto.h"
#include "network/wireguard/messages.h"
#include "network/wireguard/noise.h"
#include "network/wireguard/test_support.h"
#include "network/wireguard/tunnel.h"

namespace {

namespace wg = verdanook::network::wireguard;
using ManualClock = wg::test::FakeClock;

wg::PrivateKey key(uint8_t seed) { return wg::test::private_key(seed); }
// An IPv6 packet of `total` bytes, header included.
std::vector<uint8_t> ipv6_packet(size_t total) { return wg::test::ipv6_packet(total - 40, 0x5A); }
using namespace std::chrono_literals;

// A and B with an established session (B confirmed it).
struct Pair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  wg::Tunnel a{key(1), wg::x25519_public(key(2)), 1, {0s, clock}};
  wg::Tunnel b{key(2), wg::x25519_public(key(1)), 2, {0s, clock}};
  std::array<uint8_t, wg::kBufferSize> out{};

  Pair() {
    auto init = copy(a.encapsulate(ipv6_packet(1280), out));
    auto response = copy(b.decapsulate(std::nullopt, init, out));
    auto keepalive = copy(a.decapsulate(std::nullopt, response, out));
    auto waiting = copy(a.decapsulate(std::nullopt, {}, out));
    b.decapsulate(std::nullopt, keepalive, out);
    b.decapsulate(std::nullopt, waiting, out);
  }
  static std::vector<uint8_t> copy(const wg::TunnelResult& r) { return {r.bytes.begin(), r.bytes.end()}; }
};

void BM_Encapsulate1280(benchmark::State& state) {
  Pair p;
  auto packet = ipv6_packet(1280);
  for (auto _ : state) {
    auto r = p.a.encapsulate(packet, p.out);
    benchmark::DoNotOptimize(r.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280);
}
BENCHMARK(BM_Encapsulate1280);

void BM_Decapsulate1280(benchmark::State& state) {
  Pair p;
  auto packet = ipv6_packet(1280);
  // Each message decrypts once (the replay window), so make them in batches
  // outside the timed part.
  constexpr size_t kBatch = 4096;
  std::vector<std::vector<uint8_t>> batch;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      batch.clear();
      for (size_t i = 0; i < kBatch; ++i) batch.push_back(Pair::copy(p.a.encapsulate(packet, p.out)));
      next = 0;
      state.ResumeTiming();
    }
    auto r = p.b.decapsulate(std::nullopt, batch[next++], p.out);
    if (r.kind != wg::TunnelResult::Kind::WriteToTunnelV6) state.SkipWithError("not decrypted");
    benchmark::DoNotOptimize(r.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280);
}
BENCHMARK(BM_Decapsulate1280);

// The cipher alone through our reusable context, for the overhead of the rest.
void BM_AeadSeal1280(benchmark::State& state) {
  wg::SymmetricKey k = key(7);
  wg::AeadContext ctx(k, true);
  std::vector<uint8_t> in(1280, 1), out(1280 + wg::kTagSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    ctx.seal(counter++, in, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280);
}
BENCHMARK(BM_AeadSeal1280);

// What `openssl speed -evp chacha20-poly1305` times: one long-running
// context fed 1,280 bytes at a time, with no new nonce and no tag per packet.
// The reference for the two above, measured under the same load.
void BM_OpenSslSpeedReference1280(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t k[32] = {1}, iv[12] = {};
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k, iv);
  std::vector<uint8_t> in(1280, 1), out(1280);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 1280);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280);
}
BENCHMARK(BM_OpenSslSpeedReference1280);

// One complete handshake, both roles on this core: initiation, its
// consumption and the response, the response's consumption, with mac1 on
// both messages. Four X25519 on each side.
void BM_Handshake(benchmark::State& state) {
  wg::PrivateKey ka = key(1), kb = key(2);
  wg::Handshake a(ka, wg::x25519_public(kb));
  wg::Handshake b(kb, wg::x25519_public(ka));
  wg::CookieState to_b(wg::x25519_public(kb)), to_a(wg::x25519_public(ka));
  auto mac1_b = wg::mac1_key(wg::x25519_public(kb));
  auto mac1_a = wg::mac1_key(wg::x25519_public(ka));
  std::array<uint8_t, wg::kInitiationSize> init{};
  std::array<uint8_t, wg::kResponseSize> response{};
  uint64_t unix = 1'700'000'000'000'000'000ULL;
  wg::Instant now = 1000s;
  for (auto _ : state) {
    unix += 1'000'000'000;
    now += 1s;
    a.create_initiation(1, unix, init);
    to_b.add_macs(init, now);
    if (!wg::mac1_valid(mac1_b, init)) state.SkipWithError("mac1");
    auto kb_keys = b.consume_initiation(init, now, 2, response);
    if (!kb_keys) state.SkipWithError("initiation refused");
    to_a.add_macs(response, now);
    if (!wg::mac1_valid(mac1_a, response)) state.SkipWithError("mac1");
    auto ka_keys = a.consume_response(response);
    if (!ka_keys) state.SkipWithError("response refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Handshake);

}  // namespace
