/*
 * Keeps a tunnel's optional deadlines. Event methods arm or clear them, and due reports at most
 * one expired deadline per call, in fixed priority order.
 */
#include "network/wireguard/timers.h"

#include <cstdint>

#include "common/random.h"

namespace verdanook::network::wireguard {
namespace {

// One-shot: a deadline fires once, then is cleared until something re-arms it.
bool passed(std::optional<Instant>& deadline, Instant now) {
  if (!deadline || now < *deadline) return false;
  deadline.reset();
  return true;
}

}  // namespace

Duration Timers::jitter() {
  uint32_t r = 0;
  common::fill_random(&r, sizeof r);
  // Uniform over 0 to kMaxJitter ticks inclusive, because the modulus is kMaxJitter.count() + 1.
  return Duration(r % (kMaxJitter.count() + 1));
}

void Timers::handshake_initiated(Instant now) {
  // Keeps the time of the first attempt, so retries do not push back the kRekeyAttemptTime
  // give-up.
  if (!attempts_since_) attempts_since_ = now;
  retry_at_ = now + kRekeyTimeout + jitter();
}

void Timers::handshake_complete() {
  attempts_since_.reset();
  retry_at_.reset();
}

void Timers::session_derived(Instant now) { zero_keys_at_ = now + kZeroKeysAfter; }

void Timers::data_sent(Instant now) {
  // Armed only when unset, so continued sending does not postpone it; authenticated_received
  // clears it.
  if (!new_handshake_at_) new_handshake_at_ = now + kNewHandshakeAfter + jitter();
}

void Timers::data_received(Instant now) {
  if (!keepalive_at_) keepalive_at_ = now + kKeepaliveTimeout;
}

void Timers::authenticated_sent() { keepalive_at_.reset(); }

void Timers::authenticated_received() { new_handshake_at_.reset(); }

void Timers::authenticated_traversal(Instant now) {
  if (persistent_.count() > 0) persistent_at_ = now + persistent_;
}

void Timers::give_up(Instant now) {
  attempts_since_.reset();
  retry_at_.reset();
  keepalive_at_.reset();
  new_handshake_at_.reset();
  if (!zero_keys_at_) zero_keys_at_ = now + kZeroKeysAfter;
}

Timers::Fired Timers::due(Instant now) {
  if (passed(zero_keys_at_, now)) return Fired::ZeroKeys;
  // Attempts that have lasted kRekeyAttemptTime end in give_up, which clears the retry, keepalive
  // and new-handshake deadlines before any of them can fire.
  if (attempts_since_ && now - *attempts_since_ >= kRekeyAttemptTime) {
    give_up(now);
    return Fired::GiveUp;
  }
  if (passed(retry_at_, now)) return Fired::RetryHandshake;
  if (passed(new_handshake_at_, now)) return Fired::NewHandshake;
  if (passed(keepalive_at_, now)) return Fired::Keepalive;
  if (passed(persistent_at_, now)) return Fired::PersistentKeepalive;
  return Fired::None;
}

}  // namespace verdanook::network::wireguard
