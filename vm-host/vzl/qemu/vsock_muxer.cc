/*
 * Moves vsock stream traffic between guest packets and host socketpair ends, one Connection per
 * (host port, guest port). Guest packets enter through fromGuest and host readiness through
 * serviceSockets. Both paths update a connection's flags and then call settle, which adjusts its
 * epoll interest, queues its token in service_ or forgets it. toGuest later drains queued resets
 * first and then service_, writing at most one packet per guest buffer through serve. Tokens stand
 * in for connections in epoll data, the service queue and the deadline set, so an entry that
 * outlives its connection simply fails to resolve through byToken.
 */
#include "vm-host/vzl/qemu/vsock_muxer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "common/os_error.h"
#include "vm-host/vzl/qemu/vsock_limits.h"

namespace verdanook::vzl::qemu {
namespace {

// Only our end is made non-blocking; the caller's end keeps the default blocking mode. Both ends
// are close-on-exec. If fcntl fails, both UniqueFds close on return.
std::expected<std::pair<common::UniqueFd, common::UniqueFd>, int> streamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno);
  common::UniqueFd ours(fds[0]), theirs(fds[1]);
  const int flags = ::fcntl(ours.get(), F_GETFL);
  if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno);
  return std::pair{std::move(ours), std::move(theirs)};
}

}  // namespace

// gather returned a full header, so readableBytes is at least kVsockHeaderSize and the subtraction
// below cannot wrap. A header claiming more payload than the chain holds is rejected rather than
// read short.
std::optional<VsockHeader> readGuestPacket(const Chain& chain, std::vector<uint8_t>& payload) {
  std::array<uint8_t, kVsockHeaderSize> bytes;
  if (gather(chain, 0, bytes) != bytes.size()) return std::nullopt;
  const VsockHeader header = decodeVsockHeader(bytes);
  if (header.len > kMaxPacketPayload || header.len > chain.readableBytes - kVsockHeaderSize) return std::nullopt;
  payload.resize(header.len);
  gather(chain, kVsockHeaderSize, payload);
  return header;
}

// The constructor is private, so the object is built with new here rather than through
// make_unique.
Result<std::unique_ptr<VsockMuxer>> VsockMuxer::make(uint64_t guestCid, Owner& owner) {
  common::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return std::unexpected(Error::fromErrno(errno));
  return std::unique_ptr<VsockMuxer>(new VsockMuxer(guestCid, owner, std::move(epoll)));
}

VsockMuxer::~VsockMuxer() = default;

VsockMuxer::Connection* VsockMuxer::find(Key key) {
  auto it = connections_.find(key);
  return it == connections_.end() ? nullptr : &it->second;
}

VsockMuxer::Connection* VsockMuxer::byToken(uint64_t token) {
  auto it = tokens_.find(token);
  return it == tokens_.end() ? nullptr : find(it->second);
}

// Every connection gets a fresh token from a counter that only grows, so a token left behind by a
// forgotten connection never resolves to a later one. hostPorts_ counts users per port, because
// one host port can serve several guest ports.
VsockMuxer::Connection& VsockMuxer::add(Key key, Phase phase, common::UniqueFd fd) {
  Connection& c = connections_[key];
  c.token = nextToken_++;
  c.key = key;
  c.phase = phase;
  c.fd = std::move(fd);
  tokens_[c.token] = key;
  ++hostPorts_[key.hostPort];
  if (phase == Phase::connecting) ++pendingConnects_;
  return c;
}

// The order matters. The completion and the fd live inside c, so the connect is failed and epoll
// is told before the map erase destroys them. An entry of c still waiting in service_ is only
// counted as stale, not searched for.
void VsockMuxer::forget(Connection& c, bool reset, int error) {
  if (c.phase == Phase::connecting) {
    --pendingConnects_;
    if (c.completion) failConnect(std::move(c.completion), c.key.guestPort, error);
  }
  if (auto it = hostPorts_.find(c.key.hostPort); it != hostPorts_.end() && --it->second == 0) hostPorts_.erase(it);
  if (reset) queueReset(c.key);
  setDeadline(c, std::nullopt);
  if (c.registered) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  if (c.queued) ++staleQueued_;
  tokens_.erase(c.token);
  connections_.erase(c.key);  // closes our end: the host side sees its end
  // Whether or not a buffer comes to serve them, dead entries stay fewer
  // than the live connections.
  if (staleQueued_ > connections_.size()) purgeService();
}

// Called once stale entries outnumber the live connections, which keeps service_ below twice the
// connection count.
void VsockMuxer::purgeService() {
  std::erase_if(service_, [&](uint64_t token) { return !tokens_.contains(token); });
  staleQueued_ = 0;
}

// Resets past kMaxQueuedResets are dropped silently.
void VsockMuxer::queueReset(Key key) {
  if (resets_.size() < kMaxQueuedResets) resets_.push_back(key);
}

// deadlines_ is keyed by (time, token), so two connections due at the same instant both fit. The
// old entry is removed before the new one goes in, so each connection has at most one.
void VsockMuxer::setDeadline(Connection& c, std::optional<VsockTime> when) {
  if (c.deadline) deadlines_.erase({*c.deadline, c.token});
  c.deadline = when;
  if (when) deadlines_.insert({*when, c.token});
}

void VsockMuxer::failConnect(ConnectCompletion completion, uint32_t port, int error) {
  owner_.completeConnect(std::move(completion),
                         std::unexpected(Error("cannot connect to the guest's port " + std::to_string(port) + ": " +
                                               common::os_error_text(error))));
}

// Trying one more port than there are listeners plus used ports must reach a free one. For
// example, with 2 listeners and 3 used ports, at most 6 ports are tried. UINT32_MAX - 1 can still
// be handed out before the wrap back to kFirstHostPort.
std::optional<uint32_t> VsockMuxer::allocateHostPort() {
  // Every port tried and skipped is held by a listener or a connection.
  for (size_t tries = 0; tries <= listening_.size() + hostPorts_.size(); ++tries) {
    const uint32_t port = nextHostPort_;
    // The top port is the sockets API's "any port".
    nextHostPort_ = nextHostPort_ >= UINT32_MAX - 1 ? kFirstHostPort : nextHostPort_ + 1;
    if (!listening_.contains(port) && !hostPorts_.contains(port)) return port;
  }
  return std::nullopt;
}

// Going down forgets every connection without a reset, since the rings no longer run. Pending
// connects therefore fail with forget's default ECONNRESET.
void VsockMuxer::setTransportUp(bool up) {
  up_ = up;
  if (up) return;
  while (!connections_.empty()) forget(connections_.begin()->second, false);
  resets_.clear();
  service_.clear();
  staleQueued_ = 0;
  // Offers still out keep their slots: their descriptors are still open.
}

// Each refusal completes the caller at once with a distinct errno: ENODEV while down, EAGAIN at
// the limits, EADDRNOTAVAIL when no port is free, and the socketpair's own error otherwise.
void VsockMuxer::connect(uint32_t port, ConnectCompletion completion, VsockTime now) {
  if (!up_) return failConnect(std::move(completion), port, ENODEV);
  if (pendingConnects_ >= kMaxPendingConnects || connections_.size() >= kMaxConnections)
    return failConnect(std::move(completion), port, EAGAIN);
  const auto hostPort = allocateHostPort();
  if (!hostPort) return failConnect(std::move(completion), port, EADDRNOTAVAIL);
  auto pair = streamPair();
  if (!pair) return failConnect(std::move(completion), port, pair.error());
  // The guest is the destination, so the key takes our newly allocated port as its host side. The
  // REQUEST itself goes out later, from toGuest, once settle queues the connection.
  Connection& c = add({*hostPort, port}, Phase::connecting, std::move(pair->first));
  c.hostEnd = std::move(pair->second);
  c.completion = std::move(completion);
  c.sendRequest = true;
  setDeadline(c, now + kConnectPatience);
  settle(c);
}

// The token is erased from offersOut_ first, so the offer's slot is freed even when the connection
// has already ended. A recycled key with another token is left untouched.
void VsockMuxer::answerOffer(uint32_t hostPort, uint32_t guestPort, uint64_t token, bool accepted) {
  if (offersOut_.erase(token) == 0) return;  // not ours, or answered already
  Connection* c = find({hostPort, guestPort});
  if (!c || c->token != token || c->phase != Phase::offered) return;  // ended meanwhile
  if (!accepted) return forget(*c, true);
  c->phase = Phase::established;
  c->sendResponse = true;
  settle(*c);
}

void VsockMuxer::acceptRequest(const VsockHeader& header, VsockTime now) {
  // In a guest request the destination port is ours and the source port is the guest's.
  const Key key{header.dstPort, header.srcPort};
  if (!listening_.contains(key.hostPort) || offersOut_.size() >= kMaxPendingOffers ||
      connections_.size() >= kMaxConnections || !descriptors_.take(2, now)) {
    return queueReset(key);
  }
  auto pair = streamPair();
  if (!pair) return queueReset(key);
  Connection& c = add(key, Phase::offered, std::move(pair->first));
  c.peerBufAlloc = header.bufAlloc;
  c.peerFwdCnt = header.fwdCnt;
  offersOut_.insert(c.token);
  owner_.offer(key.hostPort, key.guestPort, c.token, std::move(pair->second));
  settle(c);
}

void VsockMuxer::fromGuest(const VsockHeader& header, std::span<const uint8_t> payload, VsockTime now) {
  // Packets with a wrong context id or type are dropped without even a reset.
  if (header.srcCid != guestCid_ || header.dstCid != kHostCid || header.type != kVsockTypeStream) return;
  const auto op = static_cast<VsockOp>(header.op);
  Connection* c = find({header.dstPort, header.srcPort});
  if (!c) {
    if (op == VsockOp::request) return acceptRequest(header, now);
    // A stray packet on an unknown key draws a reset, but a stray RST never does, so two sides
    // cannot bounce resets back and forth.
    if (op != VsockOp::rst) queueReset({header.dstPort, header.srcPort});
    return;
  }
  // Every packet, whatever its op, refreshes the guest's credit view before the op is handled.
  c->peerBufAlloc = header.bufAlloc;
  c->peerFwdCnt = header.fwdCnt;
  if (op == VsockOp::rst) return forget(*c, false);
  switch (c->phase) {
    case Phase::connecting:
      if (op != VsockOp::response) return forget(*c, true);
      // The connection leaves the connecting phase here, so forget will not decrement
      // pendingConnects_ for it again.
      --pendingConnects_;
      setDeadline(*c, std::nullopt);
      c->phase = Phase::established;
      owner_.completeConnect(std::move(c->completion), std::make_shared<VirtioSocketConnection>(
                                                           std::move(c->hostEnd), c->key.hostPort, c->key.guestPort));
      // The completion is cleared explicitly after the move so that no later forget tries to fail
      // it.
      c->completion = nullptr;
      break;
    case Phase::offered:
      // Nothing but a reset may come before our answer.
      if (op != VsockOp::creditUpdate) return forget(*c, true);
      break;
    case Phase::established: fromGuestEstablished(*c, header, payload, now); return;
  }
  settle(*c);
}

void VsockMuxer::fromGuestEstablished(Connection& c, const VsockHeader& header, std::span<const uint8_t> payload,
                                      VsockTime now) {
  switch (static_cast<VsockOp>(header.op)) {
    case VsockOp::rw: {
      if (c.guestNoSend) return forget(c, true);  // bytes after it said it sends no more
      if (c.hostGone) break;                       // nobody left to read them
      // held never exceeds kReceiveBuffer, so the subtraction below cannot wrap. For example, with
      // 200000 bytes held, only 62144 more bytes fit; a 65536-byte payload resets the connection.
      const size_t held = c.toHost.size() - c.toHostStart;
      if (payload.size() > kReceiveBuffer - held) return forget(c, true);  // past its credit
      c.toHost.insert(c.toHost.end(), payload.begin(), payload.end());
      if (!flushToHost(c)) return;
      break;
    }
    case VsockOp::creditUpdate: break;  // the header's credit is taken already
    case VsockOp::creditRequest: c.sendCreditUpdate = true; break;
    case VsockOp::shutdown:
      // Once our end is gone and we have already sent SHUTDOWN for both directions, any guest
      // shutdown ends the connection.
      if (c.hostGone && (c.shutdownSent & kShutdownBoth) == kShutdownBoth) return forget(c, true);
      if ((header.flags & kShutdownReceive) && !c.guestNoReceive) {
        c.guestNoReceive = true;
        c.hostReadable = false;
        if (c.fd) ::shutdown(c.fd.get(), SHUT_RD);
      }
      if (header.flags & kShutdownSend) c.guestNoSend = true;
      // The deadline starts only when both guest directions are shut, and an earlier one is kept.
      if (c.guestNoSend && c.guestNoReceive && !c.deadline) setDeadline(c, now + kClosePatience);
      if (!flushToHost(c)) return;
      break;
    case VsockOp::response: break;  // a repeated answer changes nothing
    default: return forget(c, true);  // a second request, an unknown op
  }
  settle(c);
}

void VsockMuxer::hostClosed(Connection& c, VsockTime now) {
  // HUP says nothing more can pass either way; it is reported for ever,
  // so the socket is watched no more.
  c.hostHup = true;
  if (c.registered) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.registered = false;
    c.watching = 0;
  }
  // wroteShutdown means the guest's send side is already finished. HUP here therefore only marks
  // the host's EOF, and the remaining host bytes can still be read.
  if (c.wroteShutdown) {
    // We shut our sending side (the guest sends no more) and the host its
    // own: what it wrote is still to read, then both directions are done.
    c.hostReadable = !c.hostEof;
    if (!c.deadline) setDeadline(c, now + kClosePatience);
    return settle(c);
  }
  // Guest bytes still buffered can never be delivered, so the connection is reset instead of shut
  // down gracefully.
  if (c.toHost.size() > c.toHostStart) return forget(c, true);  // guest bytes nobody will read
  c.hostGone = true;
  if (c.hostEof) {
    c.sendShutdown = kShutdownBoth;
    c.fd.reset();
  } else {
    c.hostReadable = true;  // what it wrote before closing is still to read
  }
  setDeadline(c, now + kClosePatience);
  settle(c);
}

// Writes stop on EAGAIN and keep the rest for a later EPOLLOUT. fwdCnt advances only by bytes the
// socket actually took.
bool VsockMuxer::flushToHost(Connection& c) {
  while (c.toHostStart < c.toHost.size() && c.fd && !c.hostGone) {
    const ssize_t n = ::send(c.fd.get(), c.toHost.data() + c.toHostStart, c.toHost.size() - c.toHostStart,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      forget(c, true);  // the host side cannot take bytes any more
      return false;
    }
    c.toHostStart += static_cast<size_t>(n);
    c.fwdCnt += static_cast<uint32_t>(n);
  }
  if (c.toHostStart == c.toHost.size()) {
    c.toHost.clear();
    c.toHost.shrink_to_fit();  // an idle connection holds no buffer
    c.toHostStart = 0;
  } else if (c.toHostStart >= c.toHost.size() / 2) {
    c.toHost.erase(c.toHost.begin(), c.toHost.begin() + static_cast<ptrdiff_t>(c.toHostStart));
    c.toHostStart = 0;
  }
  // SHUT_WR waits until every guest byte is out, so the host sees EOF only after the last data.
  if (c.toHost.empty() && c.guestNoSend && !c.wroteShutdown && c.fd) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.wroteShutdown = true;
  }
  // The unsigned subtraction survives counter wrap. With a threshold of 65536, an update is due
  // after 64 KiB have been passed on since the last advertised count.
  if (c.fwdCnt - c.advertisedFwdCnt >= kCreditUpdateThreshold) c.sendCreditUpdate = true;
  return true;
}

// Counters wrap modulo 2^32. For example, with bufAlloc 262144, txCnt 100000 and peerFwdCnt 40000,
// 60000 bytes are in flight and the credit is 202144; in-flight at or above bufAlloc gives 0.
uint32_t VsockMuxer::credit(const Connection& c) const {
  const uint32_t inFlight = c.txCnt - c.peerFwdCnt;
  return inFlight >= c.peerBufAlloc ? 0 : c.peerBufAlloc - inFlight;
}

bool VsockMuxer::canSendData(const Connection& c) const {
  return c.phase == Phase::established && c.fd && c.hostReadable && !c.hostEof && !c.guestNoReceive && credit(c) > 0;
}

bool VsockMuxer::wantsService(const Connection& c) const {
  return c.sendRequest || c.sendResponse || c.sendShutdown != 0 || c.sendCreditUpdate || canSendData(c);
}

// settle must run after any change to c, since it is what ends a finished connection and what
// queues one that has something to say.
void VsockMuxer::settle(Connection& c) {
  // Both directions done: nothing can flow any more.
  if (c.phase == Phase::established && !c.hostGone && c.guestNoSend && c.toHost.empty() &&
      (c.hostEof || c.guestNoReceive) && c.sendShutdown == 0) {
    return forget(c, true);
  }
  // The host end is closed and the guest takes nothing more.
  if (c.hostGone && c.guestNoReceive) return forget(c, true);
  uint32_t want = 0;
  if (c.phase == Phase::established && c.fd && !c.hostHup) {
    // EPOLLIN is requested only when a read could actually be served; a socket already known
    // readable stays unwatched until serve finds it empty.
    if (!c.hostReadable && !c.hostEof && !c.guestNoReceive && credit(c) > 0) want |= EPOLLIN;
    if (c.toHost.size() > c.toHostStart) want |= EPOLLOUT;
    // Registered even with no interest, so that a closed host end (HUP) is
    // heard.
    if (!c.registered || want != c.watching) {
      epoll_event event{};
      event.events = want;
      event.data.u64 = c.token;
      if (::epoll_ctl(epoll_.get(), c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd.get(), &event) != 0)
        return forget(c, true);  // a socket we cannot watch would never be served
      c.registered = true;
      c.watching = want;
    }
  }
  // queued prevents duplicate entries; toGuest clears it when it pops the token.
  if (!c.queued && wantsService(c)) {
    service_.push_back(c.token);
    c.queued = true;
  }
}

void VsockMuxer::serviceSockets(VsockTime now) {
  epoll_event events[kSocketEventsPerPass];
  // A zero timeout makes this a non-blocking drain of at most kSocketEventsPerPass events per
  // call.
  const int n = ::epoll_wait(epoll_.get(), events, kSocketEventsPerPass, 0);
  for (int i = 0; i < n; ++i) {
    Connection* c = byToken(events[i].data.u64);
    if (!c || !c->registered) continue;
    // HUP or ERR takes precedence over any IN or OUT reported in the same event.
    if (events[i].events & (EPOLLHUP | EPOLLERR)) {
      hostClosed(*c, now);
      continue;
    }
    if (events[i].events & EPOLLIN) c->hostReadable = true;
    if ((events[i].events & EPOLLOUT) && !flushToHost(*c)) continue;
    settle(*c);
  }
}

// Every outgoing header advertises kReceiveBuffer and the current fwdCnt, so any packet doubles as
// a credit update.
VsockHeader VsockMuxer::headerFor(const Connection& c, VsockOp op) const {
  VsockHeader h;
  h.srcCid = kHostCid;
  h.dstCid = guestCid_;
  h.srcPort = c.key.hostPort;
  h.dstPort = c.key.guestPort;
  h.type = kVsockTypeStream;
  h.op = static_cast<uint16_t>(op);
  h.bufAlloc = kReceiveBuffer;
  h.fwdCnt = c.fwdCnt;
  return h;
}

// Packets are chosen in this order: request, response, data, shutdown, credit update. Only one
// goes into each buffer.
void VsockMuxer::serve(Connection& c, Chain& chain, ReceiveQueue& receive) {
  if (chain.writableBytes < kVsockHeaderSize) {
    receive.complete(chain, 0);  // too small for any packet: handed back empty
    return settle(c);
  }
  std::optional<VsockHeader> h;
  if (c.sendRequest) {
    c.sendRequest = false;
    h = headerFor(c, VsockOp::request);
  } else if (c.sendResponse) {
    c.sendResponse = false;
    h = headerFor(c, VsockOp::response);
  } else if (canSendData(c) && chain.writableBytes > kVsockHeaderSize) {
    // With no room a read would return 0 as at the host's end of stream.
    const uint64_t room = std::min<uint64_t>({credit(c), kMaxPacketPayload, chain.writableBytes - kVsockHeaderSize});
    writableIovecs(chain, kVsockHeaderSize, room, iovecs_);
    // recvmsg refuses more pieces (EMSGSIZE); the rest waits for the next
    // buffer.
    if (iovecs_.size() > IOV_MAX) iovecs_.resize(IOV_MAX);
    msghdr msg{};
    msg.msg_iov = iovecs_.data();
    msg.msg_iovlen = iovecs_.size();
    ssize_t n;
    do {
      n = ::recvmsg(c.fd.get(), &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      h = headerFor(c, VsockOp::rw);
      h->len = static_cast<uint32_t>(n);
      c.txCnt += static_cast<uint32_t>(n);
    } else if (n == 0) {
      c.hostEof = true;
      c.hostReadable = false;
      c.sendShutdown |= c.hostGone ? kShutdownBoth : kShutdownSend;
      if (c.hostGone) c.fd.reset();  // nothing more to read or write there
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.hostReadable = false;
    } else {
      // The buffer is returned unused before the connection is reset.
      receive.giveBack();
      return forget(c, true);
    }
  }
  // A shutdown waits when a data packet already took this buffer.
  if (!h && c.sendShutdown) {
    h = headerFor(c, VsockOp::shutdown);
    h->flags = c.sendShutdown;
    c.shutdownSent |= c.sendShutdown;
    c.sendShutdown = 0;
  }
  if (!h && c.sendCreditUpdate) h = headerFor(c, VsockOp::creditUpdate);
  // This is reached only when data is waiting but the buffer holds exactly a header.
  if (!h && canSendData(c)) {
    // Data waits and the buffer has no room for it: taken back, it would
    // come again at once.
    receive.complete(chain, 0);
    return settle(c);
  }
  if (!h) {
    receive.giveBack();
    return settle(c);
  }
  // Any packet sent carries fwdCnt, which satisfies a pending credit update.
  c.sendCreditUpdate = false;
  c.advertisedFwdCnt = c.fwdCnt;
  const auto bytes = encodeVsockHeader(*h);
  scatter(chain, 0, bytes);
  receive.complete(chain, static_cast<uint32_t>(kVsockHeaderSize + h->len));
  settle(c);
}

bool VsockMuxer::toGuest(ReceiveQueue& receive) {
  for (size_t budget = kMaxChainsPerPass; budget > 0; --budget) {
    if (!resets_.empty()) {
      // The buffer is taken before the reset is popped, so resets wait while the guest posts no
      // buffers.
      if (!receive.take(chain_)) return true;
      const Key key = resets_.front();
      resets_.pop_front();
      // A reset that meets a too-small buffer is consumed and lost.
      if (chain_.writableBytes < kVsockHeaderSize) {
        receive.complete(chain_, 0);
        continue;
      }
      VsockHeader h;
      h.srcCid = kHostCid;
      h.dstCid = guestCid_;
      h.srcPort = key.hostPort;
      h.dstPort = key.guestPort;
      h.type = kVsockTypeStream;
      h.op = static_cast<uint16_t>(VsockOp::rst);
      scatter(chain_, 0, encodeVsockHeader(h));
      receive.complete(chain_, kVsockHeaderSize);
      continue;
    }
    // Entries whose connection is gone or has nothing cost no buffer.
    Connection* c = nullptr;
    while (!service_.empty() && !c) {
      c = byToken(service_.front());
      service_.pop_front();
      if (!c) {
        // Each popped stale entry lowers the count that purgeService depends on.
        --staleQueued_;
      } else {
        c->queued = false;
        if (!wantsService(*c)) c = nullptr;
      }
    }
    if (!c) return true;
    if (!receive.take(chain_)) {
      // The token goes back to the front so the connection keeps its turn for the next buffer.
      service_.push_front(c->token);
      c->queued = true;
      return true;
    }
    serve(*c, chain_, receive);
  }
  // Reached only when the budget ran out; true if nothing was left unwritten.
  return resets_.empty() && service_.empty();
}

VsockMuxer::Footprint VsockMuxer::footprint() const {
  return {connections_.size(), tokens_.size(), deadlines_.size(), hostPorts_.size(),
          service_.size(),     resets_.size(), offersOut_.size()};
}

std::optional<VsockTime> VsockMuxer::nextDeadline() const {
  if (deadlines_.empty()) return std::nullopt;
  // The set is ordered by time first, so begin() is the earliest deadline.
  return deadlines_.begin()->first;
}

// forget clears the connection's deadline entry, so each pass of the loop shrinks deadlines_.
// Entries whose token no longer resolves are erased directly.
void VsockMuxer::expire(VsockTime now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Connection* c = byToken(deadlines_.begin()->second);
    if (!c) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    forget(*c, true, ETIMEDOUT);
  }
}

}  // namespace verdanook::vzl::qemu
