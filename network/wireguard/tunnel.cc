/*
 * Implements the tunnel's three calls on top of Handshake, Keypairs, Timers, CookieState and
 * PacketQueue. encapsulate seals on a keypair that can send, and otherwise queues the packet and
 * may start an initiation. decapsulate dispatches on the little-endian message type. update_timers
 * drains Timers::due until it writes something or nothing is due. Every outgoing message passes
 * through send_initiation or seal, which report the timer events, and clear_pending drops
 * handshake_ state and pending_index_ together.
 */
#include "network/wireguard/tunnel.h"

#include <cstring>

namespace verdanook::network::wireguard {
namespace {

// Rounds up to a multiple of kTransportPadding: with a padding of 16, 0 stays 0, 1 becomes 16 and
// 17 becomes 32.
size_t padded(size_t n) { return (n + kTransportPadding - 1) / kTransportPadding * kTransportPadding; }

// The IP packet at the front of decrypted bytes, without the padding after
// it; nullopt unless its header fits and gives a length within the bytes.
TunnelResult trimmed_packet(std::span<const uint8_t> plain) {
  if (plain.empty()) return TunnelResult::error(Failure::InvalidPacket);
  // The version is the high nibble of the first byte; any other version, or a header that does not
  // fit, gives InvalidPacket.
  switch (plain[0] >> 4) {
    case 6: {
      if (plain.size() < 40) break;
      // IPv6 payload length in bytes 4-5 excludes the 40-byte fixed header: 0x0010 keeps 56 bytes,
      // and whatever follows is padding.
      size_t len = 40 + (size_t{plain[4]} << 8 | plain[5]);
      if (len > plain.size()) break;
      return TunnelResult::tunnel_v6(plain.first(len));
    }
    case 4: {
      if (plain.size() < 20) break;
      // IPv4 total length in bytes 2-3 already counts the header, so a value under 20 is refused.
      size_t len = size_t{plain[2]} << 8 | plain[3];
      if (len < 20 || len > plain.size()) break;
      return TunnelResult::tunnel_v4(plain.first(len));
    }
    default: break;
  }
  return TunnelResult::error(Failure::InvalidPacket);
}

}  // namespace

// own_mac1_key_ reads handshake_.local_public(), which works because handshake_ is declared, and
// so built, before it.
Tunnel::Tunnel(const PrivateKey& local_private, const PublicKey& remote_public, uint32_t index, Settings settings)
    : clock_(settings.clock ? std::move(settings.clock) : system_clock()),
      index_(index),
      session_indices_(settings.session_indices ? std::move(settings.session_indices)
                                                : std::make_shared<SessionIndexTable>()),
      handshake_(local_private, remote_public, std::move(settings.timestamps)),
      own_mac1_key_(mac1_key(handshake_.local_public())),
      cookie_(remote_public),
      timers_(settings.persistent_keepalive) {}

bool Tunnel::has_session() const {
  const Keypair* k = keypairs_.current();
  return k != nullptr && k->can_send(now());
}

Keypair* Tunnel::sending_keypair() {
  Keypair* k = keypairs_.current();
  return k != nullptr && k->can_send(now()) ? k : nullptr;
}

void Tunnel::clear_pending() {
  handshake_.clear();
  pending_index_.reset();
}

void Tunnel::forget_stale_initiation(Instant now) {
  // The pending initiation is the one sent last.
  if (initiation_pending() && now - *last_initiation_sent_ >= kMaxPendingInitiationAge) clear_pending();
}

TunnelResult Tunnel::send_initiation(std::span<uint8_t> out, bool retry) {
  Instant t = now();
  // Outside a retry, at most one initiation per kRekeyTimeout: with 5 s, a packet queued 3 s after
  // the last initiation gets Done and waits for the one already out.
  if (!retry && last_initiation_sent_ && t - *last_initiation_sent_ < kRekeyTimeout) return TunnelResult::done();
  if (out.size() < kInitiationSize) return TunnelResult::error(Failure::BufferTooSmall);
  auto message = out.first<kInitiationSize>();
  SessionIndex index = new_session_index();
  handshake_.create_initiation(index.value(), clock_->unix_nanos(), message);
  pending_index_ = std::move(index);  // frees the index of the one it replaces
  // The MACs go on after the message is written because they cover its bytes.
  cookie_.add_macs(message, t);
  last_initiation_sent_ = t;
  rekey_wanted_ = false;
  // An initiation counts as authenticated traffic sent, cancelling the passive keepalive, and
  // restarts the persistent keepalive.
  timers_.handshake_initiated(t);
  timers_.authenticated_sent();
  timers_.authenticated_traversal(t);
  return TunnelResult::network(message);
}

TunnelResult Tunnel::seal(Keypair& keypair, std::span<const uint8_t> packet, std::span<uint8_t> out) {
  size_t body = padded(packet.size());
  if (packet.size() > kMaxPlaintext) return TunnelResult::error(Failure::PacketTooLarge);
  size_t total = kTransportHeaderSize + body + kTagSize;
  if (out.size() < total) return TunnelResult::error(Failure::BufferTooSmall);
  Instant t = now();
  uint64_t counter = keypair.send_counter++;
  store_le32(out.data(), static_cast<uint32_t>(MessageType::Transport));
  store_le32(out.data() + kTransportReceiverOffset, keypair.remote_index);
  store_le64(out.data() + kTransportCounterOffset, counter);
  uint8_t* plain = out.data() + kTransportHeaderSize;
  // memmove, because the packet may already lie inside out.
  if (!packet.empty()) std::memmove(plain, packet.data(), packet.size());
  std::memset(plain + packet.size(), 0, body - packet.size());
  keypair.sender.seal(counter, std::span<const uint8_t>(plain, body), plain);

  // Only a non-empty packet reports data_sent, so keepalives never arm the new-handshake deadline.
  if (!packet.empty()) timers_.data_sent(t);
  timers_.authenticated_sent();
  timers_.authenticated_traversal(t);
  // Age triggers a rekey only on a keypair we initiated; the message count triggers it on either
  // side. update_timers acts on the flag.
  bool old = keypair.initiator && t - keypair.created >= kRekeyAfterTime;
  if (old || keypair.send_counter >= kRekeyAfterMessages) rekey_wanted_ = true;
  return TunnelResult::network(out.first(total));
}

TunnelResult Tunnel::send_keepalive(std::span<uint8_t> out) {
  // Without a sendable keypair the keepalive becomes an initiation, still held to the
  // kRekeyTimeout gap.
  if (Keypair* k = sending_keypair()) return seal(*k, {}, out);
  return send_initiation(out, false);
}

TunnelResult Tunnel::send_waiting(std::span<uint8_t> out) {
  Keypair* k = sending_keypair();
  if (k == nullptr || queue_.empty()) return TunnelResult::done();
  // One packet per call; the copy held plaintext, so it is wiped once sealed.
  std::vector<uint8_t> packet = *queue_.pop();
  TunnelResult r = seal(*k, packet, out);
  wipe(packet);
  return r;
}

TunnelResult Tunnel::encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  if (!valid()) return TunnelResult::error(Failure::InvalidTunnelIndex);
  if (packet.size() > kMaxPlaintext) return TunnelResult::error(Failure::PacketTooLarge);
  if (Keypair* k = sending_keypair()) {
    if (queue_.empty()) return seal(*k, packet, out);
    queue_.push(packet);  // keep the order of what waited
    // This seals the oldest waiting packet, not this one; later calls send the rest.
    return send_waiting(out);
  }
  queue_.push(packet);
  if (!waiting_without_handshake()) return TunnelResult::done();
  return send_initiation(out, false);
}

bool Tunnel::waiting_without_handshake() {
  if (queue_.empty() || sending_keypair() != nullptr || timers_.handshake_in_progress()) return false;
  // A session we answered is about to be confirmed by the initiator's first
  // message; starting a handshake of our own would only race it.
  Keypair* next = keypairs_.next();
  // With a kRekeyTimeout of 5 s, a session answered at t = 0 and still unconfirmed blocks our own
  // handshake until t = 5 s.
  return next == nullptr || now() - next->created >= kRekeyTimeout;
}

TunnelResult Tunnel::decapsulate(const std::optional<IpAddress>& source, std::span<const uint8_t> datagram,
                                 std::span<uint8_t> out, const OpenedInitiation* opened) {
  if (!valid()) return TunnelResult::error(Failure::InvalidTunnelIndex);
  // This runs before the message is parsed, so a response to an initiation exactly
  // kMaxPendingInitiationAge old finds it already wiped.
  forget_stale_initiation(now());
  if (datagram.empty()) return send_waiting(out);
  if (datagram.size() < 4) return TunnelResult::error(Failure::InvalidMessage);
  TunnelResult r;
  switch (load_le32(datagram.data())) {
    case static_cast<uint32_t>(MessageType::Initiation): r = on_initiation(datagram, out, opened); break;
    case static_cast<uint32_t>(MessageType::Response): r = on_response(datagram, out); break;
    // It returns directly, so a cookie reply never updates last_source_.
    case static_cast<uint32_t>(MessageType::CookieReply): return on_cookie_reply(datagram);
    case static_cast<uint32_t>(MessageType::Transport): r = on_transport(datagram, out); break;
    default: return TunnelResult::error(Failure::InvalidMessage);
  }
  if (r.kind != TunnelResult::Kind::Error) last_source_ = source;
  return r;
}

TunnelResult Tunnel::on_initiation(std::span<const uint8_t> message, std::span<uint8_t> out,
                                   const OpenedInitiation* opened) {
  // The size, mac1 and buffer checks all come before consume_initiation, the first step that does
  // public-key work.
  if (message.size() != kInitiationSize) return TunnelResult::error(Failure::InvalidMessage);
  if (!mac1_valid(own_mac1_key_, message)) return TunnelResult::error(Failure::InvalidMac);
  if (out.size() < kResponseSize) return TunnelResult::error(Failure::BufferTooSmall);
  Instant t = now();
  auto response = out.first<kResponseSize>();
  SessionIndex index = new_session_index();  // freed again unless accepted
  auto keys = handshake_.consume_initiation(message, t, index.value(), response, opened);
  if (!keys) return TunnelResult::error(keys.error());
  // Our own initiation crossed this one when we sent it within a retry
  // period: its response is on its way and completes a session we may
  // send on at once, instead of both sides waiting as responders for a
  // retry (which, sent on the same tick by both, can cross again). An
  // older one is forgotten.
  if (initiation_pending() && t - *last_initiation_sent_ >= kRekeyTimeout) clear_pending();
  cookie_.add_macs(response, t);
  // Keeps the index we just answered with, so that on_cookie_reply can accept a reply to this
  // response.
  last_response_index_ = keys->local_index;
  keypairs_.install(*keys, t, std::move(index));
  timers_.session_derived(t);
  timers_.authenticated_received();
  timers_.authenticated_sent();
  timers_.authenticated_traversal(t);
  return TunnelResult::network(response);
}

TunnelResult Tunnel::on_response(std::span<const uint8_t> message, std::span<uint8_t> out) {
  if (message.size() != kResponseSize) return TunnelResult::error(Failure::InvalidMessage);
  if (!mac1_valid(own_mac1_key_, message)) return TunnelResult::error(Failure::InvalidMac);
  auto keys = handshake_.consume_response(message);
  if (!keys) return TunnelResult::error(keys.error());
  Instant t = now();
  // The pending index passes to the new keypair, and pending_index_ is left moved-from.
  keypairs_.install(*keys, t, std::move(pending_index_));
  timers_.handshake_complete();
  timers_.session_derived(t);
  timers_.authenticated_received();
  timers_.authenticated_traversal(t);
  // The keepalive confirms the session to the responder, which may not send
  // on it before; the waiting packets follow on the next calls.
  return seal(*keypairs_.current(), {}, out);
}

TunnelResult Tunnel::on_cookie_reply(std::span<const uint8_t> message) {
  if (message.size() != kCookieReplySize) return TunnelResult::error(Failure::InvalidMessage);
  uint32_t receiver = load_le32(message.data() + kCookieReplyReceiverOffset);
  // A reply counts only if it names the index of our pending initiation or of our last response;
  // once a handshake completes, an old reply is UnexpectedMessage.
  bool ours = (handshake_.state() == Handshake::State::InitiationSent && receiver == handshake_.pending_index()) ||
              (last_response_index_ && receiver == *last_response_index_);
  if (!ours) return TunnelResult::error(Failure::UnexpectedMessage);
  if (!cookie_.consume_reply(message, now())) return TunnelResult::error(Failure::InvalidAeadTag);
  return TunnelResult::done();
}

TunnelResult Tunnel::on_transport(std::span<const uint8_t> message, std::span<uint8_t> out) {
  // kKeepaliveSize is the header plus tag that seal writes for an empty packet, so plain_size
  // cannot underflow.
  if (message.size() < kKeepaliveSize) return TunnelResult::error(Failure::InvalidMessage);
  Keypair* k = keypairs_.find(load_le32(message.data() + kTransportReceiverOffset));
  if (k == nullptr) return TunnelResult::error(Failure::UnknownIndex);
  Instant t = now();
  if (k->expired(t)) return TunnelResult::error(Failure::ExpiredSession);
  uint64_t counter = load_le64(message.data() + kTransportCounterOffset);
  // A cheap window check comes before the AEAD; accept records the counter only after the tag
  // verifies.
  if (!k->replay.may_accept(counter)) return TunnelResult::error(Failure::Replayed);
  std::span<const uint8_t> sealed = message.subspan(kTransportHeaderSize);
  size_t plain_size = sealed.size() - kTagSize;
  if (out.size() < plain_size) return TunnelResult::error(Failure::BufferTooSmall);
  if (!k->receiver.open(counter, sealed, out.data())) return TunnelResult::error(Failure::InvalidAeadTag);
  if (!k->replay.accept(counter)) return TunnelResult::error(Failure::Replayed);

  if (keypairs_.confirm(k)) {
    // The peer holds the session we answered: a response to our own
    // initiation could only replace it now, so it is no longer taken.
    clear_pending();
    timers_.handshake_complete();
  }
  timers_.authenticated_received();
  timers_.authenticated_traversal(t);
  if (plain_size == 0) return send_waiting(out);  // a keepalive

  timers_.data_received(t);
  // Receive age asks for a rekey only on the current keypair we initiated.
  if (k == keypairs_.current() && k->initiator && t - k->created >= kRekeyOnReceiveAge) rekey_wanted_ = true;
  return trimmed_packet(std::span<const uint8_t>(out.data(), plain_size));
}

TunnelResult Tunnel::update_timers(std::span<uint8_t> out) {
  if (!valid()) return TunnelResult::error(Failure::InvalidTunnelIndex);
  Instant t = now();
  forget_stale_initiation(t);
  for (;;) {
    // Each due call clears the deadline it returns. Cases that break go round for the next
    // deadline, and None always returns.
    switch (timers_.due(t)) {
      case Timers::Fired::None:
        // If the kRekeyTimeout gap suppresses the initiation (Done), a waiting packet may still go
        // out.
        if (rekey_wanted_ || waiting_without_handshake()) {
          TunnelResult r = send_initiation(out, false);
          if (r.kind != TunnelResult::Kind::Done) return r;
        }
        return send_waiting(out);
      case Timers::Fired::ZeroKeys:
        keypairs_.clear();
        clear_pending();
        break;
      case Timers::Fired::GiveUp:
        queue_.clear();
        clear_pending();
        rekey_wanted_ = false;
        return TunnelResult::error(Failure::ExpiredConnection);
      case Timers::Fired::RetryHandshake: return send_initiation(out, true);
      case Timers::Fired::NewHandshake: {
        TunnelResult r = send_initiation(out, false);
        // Done means the gap suppressed it, so other deadlines get their turn.
        if (r.kind != TunnelResult::Kind::Done) return r;
        break;
      }
      case Timers::Fired::Keepalive:
        if (Keypair* k = sending_keypair()) return seal(*k, {}, out);
        break;
      case Timers::Fired::PersistentKeepalive: {
        TunnelResult r = send_keepalive(out);
        if (r.kind != TunnelResult::Kind::Done) return r;
        break;
      }
    }
  }
}

}  // namespace verdanook::network::wireguard
