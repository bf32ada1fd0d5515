/*
 * Supplies the process-wide real Clock, steady time for timers and wall time in nanoseconds, and
 * encodes wall-clock nanoseconds as the big-endian TAI64N stamp used in initiations.
 */
#include "network/wireguard/clock.h"

#include <chrono>

namespace verdanook::network::wireguard {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override {
    // steady_clock's epoch is arbitrary; the cast to nanoseconds truncates any finer ticks.
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }
  uint64_t unix_nanos() const override {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Initialised once, in a thread-safe way, on the first call; every caller shares this one
  // object.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::array<uint8_t, kTimestampSize> tai64n(uint64_t unix_nanos) {
  uint64_t seconds = 0x400000000000000aULL + unix_nanos / 1'000'000'000ULL;
  auto nanos = static_cast<uint32_t>(unix_nanos % 1'000'000'000ULL) & ~kTimestampNanosWhitened;
  std::array<uint8_t, kTimestampSize> out{};
  // Big-endian: the most significant byte (shift 56) comes first, then 48, down to 0.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace verdanook::network::wireguard
