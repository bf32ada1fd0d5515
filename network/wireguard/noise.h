// The Noise IKpsk2 handshake of one tunnel, in both roles.
//
// Chaining key C and hash H start from HASH(construction) and
// HASH(C ‖ identifier ‖ responder's static key). The initiator mixes its
// ephemeral, es (key for its encrypted static key), ss (key for the TAI64N
// timestamp); the responder mixes its ephemeral, ee, se and the preshared key
// through KDF3 (key for an empty AEAD). Transport keys are KDF2(C, ε); the
// first is the initiator's sending key. The preshared key is 32 zero bytes.
//
// State machine of our own initiation:
//
//   Idle --create_initiation--> InitiationSent --consume_response--> Idle
//                                    |  create_initiation again replaces it
//                                    |  clear (the tunnel decides) --> Idle
//
// Consuming the peer's initiation leaves our own pending: the tunnel
// decides whether a response to it may still be taken (see tunnel.h), and
// clear() forgets it and wipes its ephemeral key and chaining key. ss is
// computed once per tunnel, and an
// initiation's timestamp and spacing are checked before any DH beyond es,
// so a replayed initiation costs one X25519. The greatest timestamp
// accepted from the peer lives in a TimestampStore that may outlive the
// handshake (see timestamp_store.h). Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "network/wireguard/clock.h"
#include "network/wireguard/crypto.h"
#include "network/wireguard/result.h"
#include "network/wireguard/timestamp_store.h"

namespace verdanook::network::wireguard {

// The keys of one completed handshake.
struct SessionKeys {
  SymmetricKey send;
  SymmetricKey receive;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
};

// What the responder learns from an initiation with one X25519 (es): the
// initiator's static key, and the state to carry on from.
struct OpenedInitiation {
  PublicKey initiator_static{};
  PublicKey ephemeral{};
  uint32_t sender = 0;
  Secret<kHashSize> chaining_key;
  std::array<uint8_t, kHashSize> hash{};
};

// Decrypts the static key of a 148-byte initiation addressed to `local`
// (mac1 not checked here). nullopt when it does not authenticate.
std::optional<OpenedInitiation> open_initiation(const X25519Key& local, std::span<const uint8_t> message);

class Handshake {
 public:
  enum class State : uint8_t { Idle, InitiationSent };

  // `timestamps` remembers the peer's accepted timestamps; null: its own.
  Handshake(const PrivateKey& local_private, const PublicKey& remote_public,
            std::shared_ptr<TimestampStore> timestamps = nullptr);

  State state() const { return state_; }
  const PublicKey& local_public() const { return local_.public_key(); }
  const PublicKey& remote_public() const { return remote_public_; }
  // The sender index of our pending initiation.
  uint32_t pending_index() const { return pending_index_; }
  // False when the static keys give an all-zero ss: no handshake can work.
  bool usable() const { return usable_; }

  // Writes a 148-byte initiation (mac fields zero) and enters InitiationSent.
  void create_initiation(uint32_t local_index, uint64_t unix_nanos, std::span<uint8_t, kInitiationSize> out);

  // Consumes the response to our pending initiation (mac1 already checked).
  // A response that fails leaves the pending initiation as it was.
  std::expected<SessionKeys, Failure> consume_response(std::span<const uint8_t> message);

  // Consumes the peer's initiation (mac1 already checked) and writes our
  // 92-byte response (mac fields zero) with `local_index` as sender. Our
  // own pending initiation, if any, is left as it was.
  // `opened` may come from a dispatcher that already ran open_initiation.
  std::expected<SessionKeys, Failure> consume_initiation(std::span<const uint8_t> message, Instant now,
                                                         uint32_t local_index,
                                                         std::span<uint8_t, kResponseSize> response,
                                                         const OpenedInitiation* opened = nullptr);

  // Forgets the pending initiation and wipes its secrets.
  void clear();

 private:
  X25519Key local_;
  PublicKey remote_public_;
  SymmetricKey static_shared_;  // ss
  bool usable_ = true;

  State state_ = State::Idle;
  uint32_t pending_index_ = 0;
  X25519Key ephemeral_;
  Secret<kHashSize> chaining_key_;
  std::array<uint8_t, kHashSize> hash_{};

  std::shared_ptr<TimestampStore> timestamps_;
  std::optional<Instant> last_initiation_accepted_;
};

}  // namespace verdanook::network::wireguard
