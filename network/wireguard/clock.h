// The two clocks the protocol reads: a monotonic one for every timer and the
// wall clock for the TAI64N timestamp of initiations. Tests inject their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "network/wireguard/messages.h"

namespace verdanook::network::wireguard {

// Nanoseconds since an arbitrary start; never goes back.
using Instant = Duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Nanoseconds since the Unix epoch.
  virtual uint64_t unix_nanos() const = 0;
};

// steady_clock and system_clock. Shared; thread-safe.
std::shared_ptr<const Clock> system_clock();

// TAI64N: big-endian 0x400000000000000a + seconds, then big-endian
// nanoseconds with their low 24 bits cleared (steps of about 16.8 ms), so
// the stamp does not give away our precise clock. Only its order matters to
// the responder, which accepts each initiator's timestamps strictly
// increasing: initiations less than 16.8 ms apart may carry the same stamp.
std::array<uint8_t, kTimestampSize> tai64n(uint64_t unix_nanos);

}  // namespace verdanook::network::wireguard
