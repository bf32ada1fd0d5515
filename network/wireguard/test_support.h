// Shared by the WireGuard tests: a clock the test moves by hand, fixed keys
// and IPv6 packets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "network/wireguard/clock.h"
#include "network/wireguard/crypto.h"

namespace verdanook::network::wireguard::test {

class FakeClock final : public Clock {
 public:
  Instant now() const override { return now_; }
  uint64_t unix_nanos() const override { return kUnixStart + static_cast<uint64_t>(now_.count()); }
  void advance(Duration d) { now_ += d; }

 private:
  static constexpr uint64_t kUnixStart = 1'700'000'000'000'000'000ULL;
  Instant now_ = std::chrono::seconds(1000);
};

inline std::array<uint8_t, 32> test_key(uint8_t seed) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

inline PrivateKey private_key(uint8_t seed) {
  PrivateKey k;
  k.bytes = test_key(seed);
  return k;
}

// An IPv6 packet with `payload` bytes of `fill` after a valid header.
inline std::vector<uint8_t> ipv6_packet(size_t payload, uint8_t fill = 0xAB) {
  std::vector<uint8_t> p(40 + payload, fill);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 58;
  p[7] = 64;
  for (int i = 0; i < 16; ++i) {
    p[8 + i] = static_cast<uint8_t>(0xFD + i);
    p[24 + i] = static_cast<uint8_t>(0xFD - i);
  }
  return p;
}

}  // namespace verdanook::network::wireguard::test
