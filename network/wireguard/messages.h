// WireGuard wire format and protocol constants, all in one place.
//
// Every message starts with a little-endian u32 type (the three high bytes
// are the zero "reserved" field); all other integers are little-endian too.
//
//   1 initiation (148 B)  type | sender | ephemeral 32 | static 32+16 |
//                         timestamp 12+16 | mac1 16 | mac2 16
//   2 response    (92 B)  type | sender | receiver | ephemeral 32 |
//                         empty 0+16 | mac1 16 | mac2 16
//   3 cookie reply (64 B) type | receiver | nonce 24 | cookie 16+16
//   4 transport  (>=32 B) type | receiver | counter u64 | packet padded
//                         to 16 bytes + 16-byte tag; an empty packet is a
//                         keepalive
//
// mac1 covers everything before it, mac2 everything before it (mac1 too).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/byte_order.h"

namespace verdanook::network::wireguard {

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kXNonceSize = 24;

enum class MessageType : uint32_t {
  Initiation = 1,
  Response = 2,
  CookieReply = 3,
  Transport = 4,
};

// Offsets inside a handshake initiation.
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kInitiationSenderOffset = 4;
inline constexpr size_t kInitiationEphemeralOffset = 8;
inline constexpr size_t kInitiationStaticOffset = 40;
inline constexpr size_t kInitiationStaticSize = kKeySize + kTagSize;
inline constexpr size_t kInitiationTimestampOffset = 88;
inline constexpr size_t kInitiationTimestampSize = kTimestampSize + kTagSize;
inline constexpr size_t kInitiationMac1Offset = 116;
inline constexpr size_t kInitiationMac2Offset = 132;

// Offsets inside a handshake response.
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kResponseSenderOffset = 4;
inline constexpr size_t kResponseReceiverOffset = 8;
inline constexpr size_t kResponseEphemeralOffset = 12;
inline constexpr size_t kResponseEmptyOffset = 44;
inline constexpr size_t kResponseMac1Offset = 60;
inline constexpr size_t kResponseMac2Offset = 76;

// Offsets inside a cookie reply.
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kCookieReplyReceiverOffset = 4;
inline constexpr size_t kCookieReplyNonceOffset = 8;
inline constexpr size_t kCookieReplyCookieOffset = 32;

// Offsets inside a transport message.
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportReceiverOffset = 4;
inline constexpr size_t kTransportCounterOffset = 8;
inline constexpr size_t kTransportPadding = 16;
inline constexpr size_t kKeepaliveSize = kTransportHeaderSize + kTagSize;  // 32

// Every step writes into one buffer of this size; the largest plaintext that
// fits is what remains after the header, the tag and the padding.
inline constexpr size_t kBufferSize = 2048;
inline constexpr size_t kMaxPlaintext = kBufferSize - kTransportHeaderSize - kTagSize;  // 2016

// Message counters (the nonce of the transport AEAD).
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kReplayWindowWords = 128;
inline constexpr uint64_t kReplayWindowSize = (kReplayWindowWords - 1) * 64;  // 8128 counters
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1

// Timers. Jitter is added to handshake retries so peers drift apart.
using Duration = std::chrono::nanoseconds;
inline constexpr Duration kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr Duration kRejectAfterTime = std::chrono::seconds(180);
inline constexpr Duration kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr Duration kRekeyTimeout = std::chrono::seconds(5);
inline constexpr Duration kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr Duration kPersistentKeepalive = std::chrono::seconds(25);
inline constexpr Duration kMaxJitter = std::chrono::milliseconds(333);
// The initiator rekeys when data arrives on a session this old, before the
// responder's side of it expires.
inline constexpr Duration kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;  // 165 s
// Sent data with no authenticated answer for this long: try a new handshake.
inline constexpr Duration kNewHandshakeAfter = kKeepaliveTimeout + kRekeyTimeout;  // 15 s
inline constexpr Duration kZeroKeysAfter = 3 * kRejectAfterTime;  // 540 s
// A cookie is taken to live as long as the responder's cookie secret.
inline constexpr Duration kCookieLifetime = std::chrono::seconds(120);
// Initiations accepted from one peer closer together than this are a flood.
inline constexpr Duration kMinInitiationSpacing = std::chrono::milliseconds(20);

// Packets waiting for a handshake, per tunnel; the oldest goes first.
inline constexpr size_t kMaxQueuedPackets = 128;

// The router's numbers for its tunnels stay below 2^24. Session indices are
// random 32-bit numbers, looked up in a SessionIndexTable.
inline constexpr uint32_t kMaxTunnelIndex = (uint32_t{1} << 24) - 1;

// Handshake timestamps carry the nanoseconds with these low bits cleared, so
// a peer learns neither our precise clock nor exact handshake timing.
inline constexpr uint32_t kTimestampNanosWhitened = (uint32_t{1} << 24) - 1;

// A pending initiation older than this gets no response any more: its
// secrets are wiped (the same span as handshake attempts are retried for).
inline constexpr Duration kMaxPendingInitiationAge = kRekeyAttemptTime;

// Peers whose last accepted handshake timestamp the process remembers.
inline constexpr size_t kMaxRememberedPeers = 4096;

// Little-endian fields, as every message carries them.
using common::load_le32;
using common::load_le64;
using common::store_le32;
using common::store_le64;

}  // namespace verdanook::network::wireguard
