// One WireGuard tunnel to one peer: the handshake, its sessions, timers,
// cookies and the packets waiting for a session, behind three calls.
//
//   encapsulate(packet)   a transport message; or, with no session, the
//                         packet waits in the queue and an initiation goes
//                         out (at most one per 5 s)
//   decapsulate(datagram) a handshake answer, a decrypted packet, or
//                         nothing; an empty datagram asks for the next
//                         waiting packet once a session exists
//   update_timers()       at most one retry, keepalive or waiting packet
//
// Each call writes at most one message into the caller's buffer (2048 bytes
// is always enough for a 1372-byte envelope) and returns a view into it.
// After a handshake completes, the initiator sends a keepalive first; the
// waiting packets then come out one per empty decapsulate. Decrypted packets
// are trimmed to the length their IP header gives (the padding removed).
//
// Our session indices are random and live in a SessionIndexTable that the
// tunnels of one dispatcher share (session_index.h): a datagram names its
// tunnel through it, and one naming no live index is refused before any
// work. A pending initiation is forgotten, its secrets wiped, once a session
// is derived from its response, once the peer confirms a session we
// answered, when the peer's initiation arrives more than a retry period
// after ours, or when it is kMaxPendingInitiationAge old; so a response held
// back and released later is refused. Initiations that cross (each side's
// sent within a retry period of the other's) both complete: each side
// answers the other's and takes the answer to its own, sends on the session
// it initiated and receives on both, and the next handshake joins them. Packets are
// plaintext while they wait and are wiped once sent or dropped. The tunnel
// has no rate limiter: it never sends cookie replies, but it answers them.
// Not thread-safe; move it between threads only while no call runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "network/wireguard/clock.h"
#include "network/wireguard/cookie.h"
#include "network/wireguard/crypto.h"
#include "network/wireguard/endpoint.h"
#include "network/wireguard/keypair.h"
#include "network/wireguard/noise.h"
#include "network/wireguard/packet_queue.h"
#include "network/wireguard/result.h"
#include "network/wireguard/session_index.h"
#include "network/wireguard/timers.h"
#include "network/wireguard/timestamp_store.h"

namespace verdanook::network::wireguard {

class Tunnel {
 public:
  struct Settings {
    Duration persistent_keepalive = kPersistentKeepalive;  // zero: off
    std::shared_ptr<const Clock> clock;                   // null: the system clocks
    // Shared by every tunnel one dispatcher serves; null: the tunnel's own.
    std::shared_ptr<SessionIndexTable> session_indices;
    // The peers' accepted handshake timestamps, kept for the process's life
    // so a rebuilt tunnel refuses replays; null: the tunnel's own.
    std::shared_ptr<TimestampStore> timestamps;
  };

  // `index` is the router's number for the tunnel. Above kMaxTunnelIndex the
  // tunnel is refused: it stays inert and every call fails with
  // InvalidTunnelIndex (valid() is false).
  Tunnel(const PrivateKey& local_private, const PublicKey& remote_public, uint32_t index, Settings settings);

  TunnelResult encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out);
  // `opened` is the result of open_initiation on this initiation when a
  // dispatcher already ran it (saves one X25519); otherwise null.
  TunnelResult decapsulate(const std::optional<IpAddress>& source, std::span<const uint8_t> datagram,
                           std::span<uint8_t> out, const OpenedInitiation* opened = nullptr);
  TunnelResult update_timers(std::span<uint8_t> out);

  bool valid() const { return index_ <= kMaxTunnelIndex; }
  uint32_t index() const { return index_; }
  // The table this tunnel's session indices are live in.
  const std::shared_ptr<SessionIndexTable>& session_indices() const { return session_indices_; }
  // Whether our initiation waits for its response.
  bool initiation_pending() const { return handshake_.state() == Handshake::State::InitiationSent; }
  const PublicKey& local_public() const { return handshake_.local_public(); }
  const PublicKey& remote_public() const { return handshake_.remote_public(); }
  // Whether a session exists that packets can be sent on now.
  bool has_session() const;
  size_t queued() const { return queue_.size(); }
  // Where the last authenticated datagram came from (none through a relay).
  const std::optional<IpAddress>& last_source() const { return last_source_; }

 private:
  Instant now() const { return clock_->now(); }
  SessionIndex new_session_index() { return SessionIndex(session_indices_, index_); }
  // Forgets our pending initiation and wipes its secrets.
  void clear_pending();
  // Forgets a pending initiation too old for a response to be taken.
  void forget_stale_initiation(Instant now);
  Keypair* sending_keypair();
  // Packets wait, no session can carry them and no handshake is under way.
  bool waiting_without_handshake();

  TunnelResult send_initiation(std::span<uint8_t> out, bool retry);
  TunnelResult seal(Keypair& keypair, std::span<const uint8_t> packet, std::span<uint8_t> out);
  TunnelResult send_keepalive(std::span<uint8_t> out);
  TunnelResult send_waiting(std::span<uint8_t> out);

  TunnelResult on_initiation(std::span<const uint8_t> message, std::span<uint8_t> out, const OpenedInitiation* opened);
  TunnelResult on_response(std::span<const uint8_t> message, std::span<uint8_t> out);
  TunnelResult on_cookie_reply(std::span<const uint8_t> message);
  TunnelResult on_transport(std::span<const uint8_t> message, std::span<uint8_t> out);

  std::shared_ptr<const Clock> clock_;
  uint32_t index_;
  std::shared_ptr<SessionIndexTable> session_indices_;
  Handshake handshake_;
  SessionIndex pending_index_;  // live while our initiation is pending
  std::array<uint8_t, kHashSize> own_mac1_key_;  // checks mac1 of messages to us
  CookieState cookie_;
  Keypairs keypairs_;
  Timers timers_;
  PacketQueue queue_;
  std::optional<Instant> last_initiation_sent_;
  std::optional<uint32_t> last_response_index_;  // a cookie reply may answer it
  bool rekey_wanted_ = false;
  std::optional<IpAddress> last_source_;
};

}  // namespace verdanook::network::wireguard
