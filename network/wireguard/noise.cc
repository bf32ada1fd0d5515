/*
 * Carries out both the initiator and the responder sides of a Noise handshake over fixed-layout
 * initiation and response messages. Every step folds a chaining key C and a running hash H forward
 * with mix_key and mix_hash. open_initiation does the responder's first step alone, at the cost of
 * one X25519, so a dispatcher can learn the sender's static key before choosing a Handshake;
 * consume_initiation then carries on from that result. create_initiation stores C, H, the
 * ephemeral key and the pending index in the object, and consume_response works on copies of them,
 * clearing the originals only after the response authenticates. Both completing paths end in
 * derive_keys, which splits the final C into send and receive keys by role.
 */
#include "network/wireguard/noise.h"

#include <cstring>

namespace verdanook::network::wireguard {
namespace {

using Hash = std::array<uint8_t, kHashSize>;

// Reinterprets the characters of s as bytes so that string constants can be fed to hash.
Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

const Hash& initial_chaining_key() {
  // Computed once, on first use, and shared by both roles, so the two sides' chaining keys agree
  // before anything is mixed into them.
  static const Hash c = hash({text(kConstruction)});
  return c;
}

// H for a handshake whose responder holds `responder_static`.
Hash initial_hash(const PublicKey& responder_static) {
  // h0 depends only on constants, so it is cached, and only the responder's static key varies
  // between calls. The initiator passes remote_public_ and the responder passes its own public
  // key, so both sides start from the same H.
  static const Hash h0 = hash({initial_chaining_key(), text(kIdentifier)});
  return hash({h0, responder_static});
}

// h becomes HASH(h ‖ data). Both sides mix ephemerals and ciphertexts in the same order, and H is
// the AEAD associated data, so any difference in those fields makes a later open fail.
void mix_hash(Hash& h, Bytes data) { h = hash({h, data}); }

// KDF1: c is replaced by the first KDF output, keyed by c, over data.
void mix_key(Secret<kHashSize>& c, Bytes data) { kdf(c, data, {c.data()}); }

// C, k = KDF2(C, data).
void mix_key_and_derive(Secret<kHashSize>& c, Bytes data, SymmetricKey& k) { kdf(c, data, {c.data(), k.data()}); }

// Precondition: offset + kKeySize must lie inside message. Every caller checks the message size
// against the fixed size before calling this.
PublicKey read_key(std::span<const uint8_t> message, size_t offset) {
  PublicKey k;
  std::memcpy(k.data(), message.data() + offset, kKeySize);
  return k;
}

// A single static instance, used as the preshared key in both KDF3 calls.
const SymmetricKey& zero_psk() {
  static const SymmetricKey psk;
  return psk;
}

// KDF2 of the final chaining key over empty input. With initiator true, send is first and receive
// is second; the responder gets the mirror image, so each side's send key is the other side's
// receive key.
SessionKeys derive_keys(const Secret<kHashSize>& c, bool initiator) {
  SessionKeys keys;
  keys.initiator = initiator;
  SymmetricKey first, second;
  kdf(c, {}, {first.data(), second.data()});
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  return keys;
}

}  // namespace

std::optional<OpenedInitiation> open_initiation(const X25519Key& local, std::span<const uint8_t> message) {
  // Rejects any length other than the exact initiation size before any offset is read.
  if (message.size() != kInitiationSize) return std::nullopt;
  OpenedInitiation o;
  o.sender = load_le32(message.data() + kInitiationSenderOffset);
  o.ephemeral = read_key(message, kInitiationEphemeralOffset);
  std::memcpy(o.chaining_key.data(), initial_chaining_key().data(), kHashSize);
  o.hash = initial_hash(local.public_key());

  // The initiator's ephemeral goes into both C and H, in the same order that create_initiation
  // uses.
  mix_key(o.chaining_key, o.ephemeral);
  mix_hash(o.hash, o.ephemeral);
  SymmetricKey es, k;
  // If the es agreement fails, the message is rejected without attempting the AEAD.
  if (!local.derive(o.ephemeral, es)) return std::nullopt;
  mix_key_and_derive(o.chaining_key, es, k);
  Bytes sealed_static = message.subspan(kInitiationStaticOffset, kInitiationStaticSize);
  // Nonce 0, with the current H as associated data. The tag fails if the sender used a different
  // responder key or altered the ephemeral, because both feed into k or H.
  if (!aead_open(k, 0, sealed_static, o.hash, o.initiator_static.data())) return std::nullopt;
  // H absorbs the ciphertext, not the decrypted key, matching what the initiator hashed after
  // sealing.
  mix_hash(o.hash, sealed_static);
  return o;
}

Handshake::Handshake(const PrivateKey& local_private, const PublicKey& remote_public,
                     std::shared_ptr<TimestampStore> timestamps)
    : local_(local_private),
      remote_public_(remote_public),
      timestamps_(timestamps ? std::move(timestamps) : std::make_shared<TimestampStore>()) {
  // usable_ records whether ss could be derived; consume_initiation refuses every initiation while
  // it is false.
  usable_ = local_.derive(remote_public_, static_shared_);
}

// Leaves timestamps_ and last_initiation_accepted_ untouched, so the replay and spacing checks
// outlive a cleared initiation.
void Handshake::clear() {
  state_ = State::Idle;
  pending_index_ = 0;
  ephemeral_.clear();
  chaining_key_.clear();
  wipe(hash_.data(), hash_.size());
}

void Handshake::create_initiation(uint32_t local_index, uint64_t unix_nanos, std::span<uint8_t, kInitiationSize> out) {
  // Zeroing the whole buffer leaves the mac fields zero for the caller to fill in.
  std::memset(out.data(), 0, out.size());
  store_le32(out.data(), static_cast<uint32_t>(MessageType::Initiation));
  store_le32(out.data() + kInitiationSenderOffset, local_index);

  std::memcpy(chaining_key_.data(), initial_chaining_key().data(), kHashSize);
  hash_ = initial_hash(remote_public_);
  // A low-order peer key makes every DH fail; keep regenerating only the
  // ephemeral cannot help, so the message simply goes out undecryptable.
  ephemeral_ = X25519Key::generate();
  const PublicKey& ephemeral = ephemeral_.public_key();
  std::memcpy(out.data() + kInitiationEphemeralOffset, ephemeral.data(), kKeySize);
  mix_key(chaining_key_, ephemeral);
  mix_hash(hash_, ephemeral);

  SymmetricKey es, k;
  ephemeral_.derive(remote_public_, es);
  mix_key_and_derive(chaining_key_, es, k);
  uint8_t* sealed_static = out.data() + kInitiationStaticOffset;
  // Seals our static public key under k with H as associated data, writing the ciphertext and tag
  // into out.
  aead_seal(k, 0, local_.public_key(), hash_, sealed_static);
  mix_hash(hash_, Bytes(sealed_static, kInitiationStaticSize));

  // ss was derived once in the constructor, so no DH runs here. This KDF2 overwrites k, which then
  // seals the timestamp.
  mix_key_and_derive(chaining_key_, static_shared_, k);
  auto stamp = tai64n(unix_nanos);
  uint8_t* sealed_stamp = out.data() + kInitiationTimestampOffset;
  aead_seal(k, 0, stamp, hash_, sealed_stamp);
  mix_hash(hash_, Bytes(sealed_stamp, kInitiationTimestampSize));

  // consume_response accepts only a response whose receiver field equals this index.
  pending_index_ = local_index;
  state_ = State::InitiationSent;
}

std::expected<SessionKeys, Failure> Handshake::consume_response(std::span<const uint8_t> message) {
  if (message.size() != kResponseSize) return std::unexpected(Failure::InvalidMessage);
  // Refuses a response when no initiation is pending, or when its receiver field is not the latest
  // pending index.
  if (state_ != State::InitiationSent || load_le32(message.data() + kResponseReceiverOffset) != pending_index_) {
    return std::unexpected(Failure::UnexpectedMessage);
  }
  // Work on copies: a forged response must not spoil the pending initiation.
  Secret<kHashSize> c = chaining_key_;
  Hash h = hash_;
  PublicKey ephemeral = read_key(message, kResponseEphemeralOffset);
  mix_key(c, ephemeral);
  mix_hash(h, ephemeral);
  SymmetricKey ee, se;
  // ee pairs the two ephemerals, and se pairs our static key with their ephemeral; either
  // agreement failing rejects the response.
  if (!ephemeral_.derive(ephemeral, ee) || !local_.derive(ephemeral, se)) {
    return std::unexpected(Failure::WrongKey);
  }
  mix_key(c, ee);
  mix_key(c, se);
  Secret<kHashSize> tau;
  SymmetricKey k;
  // KDF3 mixes in the preshared key and yields the new C, tau (which is mixed into H) and the key
  // for the empty AEAD.
  kdf(c, zero_psk(), {c.data(), tau.data(), k.data()});
  mix_hash(h, tau);
  Bytes sealed_empty = message.subspan(kResponseEmptyOffset, kTagSize);
  // The sealed field holds only a tag over an empty plaintext, so open writes nothing; the
  // one-byte array just supplies a valid pointer.
  uint8_t nothing[1];
  if (!aead_open(k, 0, sealed_empty, h, nothing)) return std::unexpected(Failure::InvalidAeadTag);

  SessionKeys keys = derive_keys(c, true);
  keys.local_index = pending_index_;
  keys.remote_index = load_le32(message.data() + kResponseSenderOffset);
  wipe(h.data(), h.size());
  // Reached only after the tag has checked, so a forged response never clears the pending state.
  clear();
  return keys;
}

std::expected<SessionKeys, Failure> Handshake::consume_initiation(std::span<const uint8_t> message, Instant now,
                                                                  uint32_t local_index,
                                                                  std::span<uint8_t, kResponseSize> response,
                                                                  const OpenedInitiation* opened) {
  if (message.size() != kInitiationSize) return std::unexpected(Failure::InvalidMessage);
  std::optional<OpenedInitiation> mine;
  if (opened == nullptr) {
    mine = open_initiation(local_, message);
    if (!mine) return std::unexpected(Failure::InvalidAeadTag);
    opened = &*mine;
  }
  // An initiation that authenticated but came from another static key, or any initiation on a
  // tunnel whose ss failed, stops here before the timestamp is opened.
  if (opened->initiator_static != remote_public_ || !usable_) return std::unexpected(Failure::WrongKey);

  Secret<kHashSize> c = opened->chaining_key;
  Hash h = opened->hash;
  SymmetricKey k;
  mix_key_and_derive(c, static_shared_, k);
  Bytes sealed_stamp = message.subspan(kInitiationTimestampOffset, kInitiationTimestampSize);
  Timestamp stamp{};
  if (!aead_open(k, 0, sealed_stamp, h, stamp.data())) return std::unexpected(Failure::InvalidAeadTag);
  mix_hash(h, sealed_stamp);
  // Both this check and the spacing check run before accept. A replayed or flooding initiation
  // therefore changes neither the stored timestamp nor the spacing clock.
  if (!timestamps_->is_newer(remote_public_, stamp)) return std::unexpected(Failure::OldTimestamp);
  // Spacing is measured only from the last accepted initiation, so rejected initiations do not
  // restart the interval.
  if (last_initiation_accepted_ && now - *last_initiation_accepted_ < kMinInitiationSpacing) {
    return std::unexpected(Failure::InitiationFlood);
  }
  timestamps_->accept(remote_public_, stamp);
  last_initiation_accepted_ = now;

  std::memset(response.data(), 0, response.size());
  store_le32(response.data(), static_cast<uint32_t>(MessageType::Response));
  store_le32(response.data() + kResponseSenderOffset, local_index);
  store_le32(response.data() + kResponseReceiverOffset, opened->sender);
  // A fresh ephemeral used for this response only. It goes out of scope at return, and none of
  // this exchange is stored in the pending-initiation fields.
  X25519Key ephemeral_key = X25519Key::generate();
  const PublicKey& ephemeral = ephemeral_key.public_key();
  std::memcpy(response.data() + kResponseEphemeralOffset, ephemeral.data(), kKeySize);
  mix_key(c, ephemeral);
  mix_hash(h, ephemeral);
  SymmetricKey ee, se;
  if (!ephemeral_key.derive(opened->ephemeral, ee) || !ephemeral_key.derive(remote_public_, se)) {
    return std::unexpected(Failure::WrongKey);
  }
  mix_key(c, ee);
  mix_key(c, se);
  Secret<kHashSize> tau;
  kdf(c, zero_psk(), {c.data(), tau.data(), k.data()});
  mix_hash(h, tau);
  // Empty plaintext, so only the tag is written at kResponseEmptyOffset.
  aead_seal(k, 0, {}, h, response.data() + kResponseEmptyOffset);

  // Responder role, so send takes the second KDF output.
  SessionKeys keys = derive_keys(c, false);
  keys.local_index = local_index;
  keys.remote_index = opened->sender;
  wipe(h.data(), h.size());
  return keys;
}

}  // namespace verdanook::network::wireguard
