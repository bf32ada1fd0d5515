// The timers of one tunnel, as deadlines moved by events named for what just
// happened. Nothing runs by itself: the tunnel's update_timers asks `due`
// which deadline has passed, so the caller's tick sets the granularity.
//
//   event                        effect
//   handshake_initiated          retry at +5 s (+ jitter); the 90 s attempt
//                                window starts with the first attempt
//   handshake_complete           no retry; attempt window closed
//   session_derived              zero every key at +540 s
//   data_sent                    new handshake at +15 s (+ jitter), unless set
//   data_received                passive keepalive at +10 s, unless set
//   authenticated_sent           no passive keepalive needed
//   authenticated_received       no new handshake needed
//   authenticated_traversal      persistent keepalive at +25 s
//
// Not thread-safe.
#pragma once

#include <optional>

#include "network/wireguard/clock.h"

namespace verdanook::network::wireguard {

class Timers {
 public:
  enum class Fired : uint8_t {
    None,
    ZeroKeys,
    GiveUp,              // handshake attempts ran for 90 s
    RetryHandshake,
    NewHandshake,        // data sent, nothing heard
    Keepalive,           // data heard, nothing sent
    PersistentKeepalive,
  };

  // `persistent` zero turns the persistent keepalive off.
  explicit Timers(Duration persistent) : persistent_(persistent) {}

  void handshake_initiated(Instant now);
  void handshake_complete();
  void session_derived(Instant now);
  void data_sent(Instant now);
  void data_received(Instant now);
  void authenticated_sent();
  void authenticated_received();
  void authenticated_traversal(Instant now);
  // Handshake attempts ended without success: stop retrying and keeping alive.
  void give_up(Instant now);

  bool handshake_in_progress() const { return attempts_since_.has_value(); }

  // The most urgent deadline that has passed, cleared; None when none has.
  Fired due(Instant now);

 private:
  static Duration jitter();

  Duration persistent_;
  std::optional<Instant> attempts_since_;
  std::optional<Instant> retry_at_;
  std::optional<Instant> new_handshake_at_;
  std::optional<Instant> keepalive_at_;
  std::optional<Instant> persistent_at_;
  std::optional<Instant> zero_keys_at_;
};

}  // namespace verdanook::network::wireguard
