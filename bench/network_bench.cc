// Micro-benchmarks of the routing library's per-packet work: moon identity
// hashing, frame decode/encode, envelope seal/parse and the policy decisions
// on a table of 4,096 routes. Run by hand:
//   build/<dir>/bench/verdanook-network-bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "common/sha256.h"
#include "network/constants.h"
#include "network/envelope.h"
#include "network/packet.h"
#include "network/policy.h"

namespace {

using namespace verdanook::network;
using verdanook::common::Uuid;

// Puts n big-endian in bytes 12..15, with the RFC 4122 version-4 and variant bits in bytes 6 and
// 8; for example, 0x01020304 gives 01 02 03 04 at the end. Distinct n give distinct UUIDs.
Uuid numbered(uint32_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return Uuid(bytes);
}

// These numbers lie far above the route numbers 0..kRoutes−1, so they cannot collide with a routed
// moon.
const Uuid kPlanet = numbered(0xFFFF0001);
const Uuid kGroup = numbered(0xFFFF0002);
const Uuid kGeneration = numbered(0xFFFF0003);

// Writes a bare IPv6 header: version 6 in byte 0, payload length big-endian in bytes 4–5, hop
// limit 64 in byte 7, and source and destination addresses at 8 and 24. The other bytes stay 0x5A.
// For example, size 1280 gives a payload length of 1240. size must be at least kIpv6HeaderSize.
std::vector<uint8_t> packet_between(const Uuid& from, const Uuid& to, size_t size) {
  std::vector<uint8_t> packet(size, 0x5A);
  const size_t payload = size - kIpv6HeaderSize;
  packet[0] = 0x60;
  packet[4] = static_cast<uint8_t>(payload >> 8);
  packet[5] = static_cast<uint8_t>(payload);
  packet[7] = 64;
  const Address s = zuzi_address(from);
  const Address d = zuzi_address(to);
  std::copy(s.begin(), s.end(), packet.begin() + 8);
  std::copy(d.begin(), d.end(), packet.begin() + 24);
  return packet;
}

void BM_Sha256_16B(benchmark::State& state) {
  const Uuid id = numbered(1);
  for (auto _ : state) benchmark::DoNotOptimize(verdanook::common::sha256(id.bytes()));
}
BENCHMARK(BM_Sha256_16B);

void BM_SocketName(benchmark::State& state) {
  const ZuziLease lease{numbered(1), 12345, kGeneration};
  for (auto _ : state) benchmark::DoNotOptimize(lease.socket_name());
}
BENCHMARK(BM_SocketName);

void BM_DecodeFrame(benchmark::State& state) {
  const Uuid from = numbered(1);
  // The frame is encoded once, outside the loop, so only decoding is timed. Arg 40 is a
  // header-only packet; 1280 is a full packet.
  const std::vector<uint8_t> frame =
      encode_frame(packet_between(from, numbered(2), static_cast<size_t>(state.range(0))), from, numbered(2));
  for (auto _ : state) benchmark::DoNotOptimize(decode_frame(frame, from));
  // These byte counts use the frame's size, while the encode and seal benchmarks count the
  // packet's size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeFrame)->Arg(40)->Arg(1280);

void BM_EncodeFrame(benchmark::State& state) {
  const std::vector<uint8_t> packet = packet_between(numbered(1), numbered(2), static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame(packet, numbered(1), numbered(2)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_EncodeFrame)->Arg(40)->Arg(1280);

void BM_Seal(benchmark::State& state) {
  const std::vector<uint8_t> packet = packet_between(numbered(1), numbered(2), static_cast<size_t>(state.range(0)));
  const ZuziLease source{numbered(1), 3, kGeneration};
  const ZuziLease destination{numbered(2), 4, kGeneration};
  for (auto _ : state) benchmark::DoNotOptimize(seal(packet, source, destination));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_Seal)->Arg(40)->Arg(1280);

void BM_EnvelopeParse(benchmark::State& state) {
  const std::vector<uint8_t> envelope =
      seal(packet_between(numbered(1), numbered(2), static_cast<size_t>(state.range(0))),
           ZuziLease{numbered(1), 3, kGeneration}, ZuziLease{numbered(2), 4, kGeneration});
  for (auto _ : state) benchmark::DoNotOptimize(Envelope::parse(envelope));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * envelope.size()));
}
BENCHMARK(BM_EnvelopeParse)->Arg(40)->Arg(1280);

// 4,096 routes: the first half local, the rest on one remote planet, all in
// one group; packets between random pairs, precomputed.
struct Fixture {
  static constexpr uint32_t kRoutes = kMaxRoutes;
  const Uuid remote = numbered(0xFFFF0004);
  // make_table reads remote, which is declared before table and is therefore already initialized
  // when this runs.
  RoutingTable table = make_table();
  std::vector<std::vector<uint8_t>> packets;
  std::vector<ZuziLease> leases;

  Fixture() {
    // The fixed seed gives every run the same 1,024 pairs.
    std::mt19937 random(7);
    for (int i = 0; i < 1024; ++i) {
      // Sources come only from the local half; destinations come from all routes, so about half of
      // the packets target the remote planet.
      const uint32_t from = random() % (kRoutes / 2);  // local sources
      const uint32_t to = random() % kRoutes;
      packets.push_back(packet_between(numbered(from), numbered(to), 40));
      // Each packet's lease matches its source moon, at index k.
      leases.push_back(ZuziLease{numbered(from), 1, kGeneration});
    }
  }
  RoutingTable make_table() const {
    std::vector<ZuziRoute> routes;
    for (uint32_t n = 0; n < kRoutes; ++n) {
      // Routes 0..2047 are on kPlanet and 2048..4095 on remote.
      routes.push_back(ZuziRoute{numbered(n), n < kRoutes / 2 ? kPlanet : remote, 1, kGeneration, kGroup, true});
    }
    return *RoutingTable::create(kPlanet, std::move(routes));
  }
};

void BM_Pair4096(benchmark::State& state) {
  // Function-local static, so the fixture is built once, before the timed loop, and reused across
  // runs.
  static const Fixture f;
  size_t i = 0;
  for (auto _ : state) {
    // & 1023 cycles through the 1,024 precomputed packets, because 1,024 is a power of two.
    benchmark::DoNotOptimize(f.table.pair(RoutedPacket{f.packets[i++ & 1023]}));
  }
}
BENCHMARK(BM_Pair4096);

void BM_Outbound4096(benchmark::State& state) {
  static const Fixture f;
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & 1023;
    benchmark::DoNotOptimize(f.table.outbound(f.leases[k], RoutedPacket{f.packets[k]}));
  }
}
BENCHMARK(BM_Outbound4096);

// The reload cost of the table: 4,096 SHA-256 and a sort.
void BM_RoutingTableCreate4096(benchmark::State& state) {
  std::vector<ZuziRoute> routes;
  for (uint32_t n = 0; n < kMaxRoutes; ++n)
    routes.push_back(ZuziRoute{numbered(n), kPlanet, 1, kGeneration, kGroup, true});
  // Unlike the fixture, every route here is on kPlanet.
  for (auto _ : state) benchmark::DoNotOptimize(RoutingTable::create(kPlanet, routes));
}
BENCHMARK(BM_RoutingTableCreate4096);

}  // namespace
