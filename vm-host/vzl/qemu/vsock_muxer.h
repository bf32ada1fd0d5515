// The vsock device's connections: guest packets in, host sockets out, and
// back. Each connection is keyed by (host port, guest port); its host side
// is our end of an AF_UNIX stream socketpair whose other end the caller
// gets as a VirtioSocketConnection.
//
// Set-up:
//   ours    connect(P) --REQUEST--> connecting --RESPONSE--> established
//                                      |--RST--> forgotten, ECONNRESET
//                                      |--kConnectPatience--> RST, ETIMEDOUT
//   theirs  REQUEST to a listened port --Owner::offer--> offered
//             answerOffer yes --RESPONSE--> established; no --> RST
//           REQUEST to any other port, beyond the limits, or while fewer
//             than kDescriptorReserve descriptors are free --> RST
//   An offer holds the caller's end until the owner answers it, so it
//   counts against kMaxPendingOffers until then, even when the guest ended
//   the connection first.
//
// Established, per direction:
//   guest -> host  RW bytes go to our end of the socketpair, what it does
//                  not take waits in a buffer of at most kReceiveBuffer
//                  (the buf_alloc we advertise; a guest that sends past it
//                  is reset). CREDIT_UPDATE goes out once
//                  kCreditUpdateThreshold bytes were passed on unheard, and
//                  in answer to CREDIT_REQUEST.
//   host -> guest  read only into a guest receive buffer, at most the
//                  guest's credit (buf_alloc - (tx_cnt - fwd_cnt)), so we
//                  hold nothing; the socket is not watched while there is
//                  no credit or it is known readable and waits its turn.
//                  A buffer with no room past the header carries no data
//                  (handed back empty when there is nothing else to say);
//                  one read fills at most IOV_MAX of its pieces.
//
// Ending:
//   host end EOF               -> SHUTDOWN(send)
//   host end closed (HUP)      -> what it wrote is still delivered, then
//                                 SHUTDOWN(both); the guest's RST or
//                                 SHUTDOWN ends it, else kClosePatience
//                                 does (RST); unwritten guest bytes -> RST.
//                                 (After our own SHUT_WR, HUP only says both
//                                 sides shut theirs: as host end EOF.)
//   guest SHUTDOWN(send)       -> shutdown(SHUT_WR) once its bytes are out
//   guest SHUTDOWN(receive)    -> shutdown(SHUT_RD): host writes get EPIPE
//   both directions finished   -> RST, forgotten (kClosePatience bounds a
//                                 host that never takes the last bytes)
//   guest RST                  -> our end closed at once, forgotten
//   write to our end fails     -> RST, forgotten
//   setTransportUp(false)      -> every end closed, pending connects fail
//
// The guest is hostile: packets with other context ids or types are
// dropped; one bad peer costs one connection. What the guest must hear is
// per-connection flags plus a queue of resets bounded by kMaxQueuedResets;
// nothing else grows with what it sends (footprint()).
//
// Threads: none of its own; every call is made on the device's thread.
// Owner's calls are made there too (the owner posts them to the main
// queue).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/descriptor_limit.h"
#include "common/unique_fd.h"
#include "vm-host/vzl/error.h"
#include "vm-host/vzl/qemu/virtqueue.h"
#include "vm-host/vzl/qemu/vsock_limits.h"
#include "vm-host/vzl/qemu/vsock_packet.h"
#include "vm-host/vzl/virtual_machine.h"

namespace verdanook::vzl::qemu {

using VsockClock = std::chrono::steady_clock;
using VsockTime = VsockClock::time_point;

// The packet in the readable part of a transmit chain: its header, with its
// payload copied into `payload`. Nothing when the chain is shorter than the
// header or than the length the header gives, or that length passes
// kMaxPacketPayload: such a packet is dropped.
std::optional<VsockHeader> readGuestPacket(const Chain& chain, std::vector<uint8_t>& payload);

class VsockMuxer {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // A connect is done: the connection or the error.
    virtual void completeConnect(ConnectCompletion completion,
                                 Result<std::shared_ptr<VirtioSocketConnection>> result) = 0;
    // The guest asks for host port `hostPort` from its `guestPort`; answer
    // with answerOffer(hostPort, guestPort, token, yes) once `hostEnd` is
    // handed on or closed, also when the connection has ended meanwhile.
    virtual void offer(uint32_t hostPort, uint32_t guestPort, uint64_t token, common::UniqueFd hostEnd) = 0;
  };

  // The guest's receive buffers.
  class ReceiveQueue {
   public:
    virtual ~ReceiveQueue() = default;
    // The next buffer into `chain`, or false when there is none now.
    virtual bool take(Chain& chain) = 0;
    // Puts back the buffer take() just gave, unused.
    virtual void giveBack() = 0;
    // Hands the buffer back to the guest holding `written` bytes.
    virtual void complete(const Chain& chain, uint32_t written) = 0;
  };

  // Fails when the descriptors cannot be made.
  static Result<std::unique_ptr<VsockMuxer>> make(uint64_t guestCid, Owner& owner);
  ~VsockMuxer();

  // Readable while a host socket has something to say: call
  // serviceSockets().
  int pollFd() const { return epoll_.get(); }

  // While down (the rings do not run) connects fail at once; going down
  // closes every connection and fails the pending connects.
  void setTransportUp(bool up);

  void connect(uint32_t port, ConnectCompletion completion, VsockTime now);
  void listen(uint32_t port) { listening_.insert(port); }
  void unlisten(uint32_t port) { listening_.erase(port); }
  void answerOffer(uint32_t hostPort, uint32_t guestPort, uint64_t token, bool accepted);

  // One packet the guest sent; `payload` is the header's len bytes.
  void fromGuest(const VsockHeader& header, std::span<const uint8_t> payload, VsockTime now);
  // Serves what the host sockets report.
  void serviceSockets(VsockTime now);
  // Writes what the guest should hear into its receive buffers, at most
  // kMaxChainsPerPass of them. False when it stopped at that bound with
  // more to write.
  bool toGuest(ReceiveQueue& receive);

  // The earliest time expire() has work, if any.
  std::optional<VsockTime> nextDeadline() const;
  void expire(VsockTime now);

  size_t connectionCount() const { return connections_.size(); }
  size_t queuedResets() const { return resets_.size(); }

  // What it holds, for tests: tokens, deadlines, host ports and the
  // service queue are bounded by the connections (the queue by twice their
  // number), the resets and the unanswered offers by their limits.
  struct Footprint {
    size_t connections = 0;
    size_t tokens = 0;
    size_t deadlines = 0;
    size_t hostPorts = 0;
    size_t serviceQueue = 0;
    size_t resets = 0;
    size_t offersOut = 0;
  };
  Footprint footprint() const;

 private:
  enum class Phase : uint8_t { connecting, offered, established };
  struct Key {
    uint32_t hostPort = 0;
    uint32_t guestPort = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Connection {
    uint64_t token = 0;
    Key key;
    Phase phase = Phase::connecting;
    common::UniqueFd fd;       // our end; closed once the host side is done
    common::UniqueFd hostEnd;  // the caller's end, until a connect completes
    ConnectCompletion completion;
    uint32_t watching = 0;  // epoll events asked for
    bool registered = false;
    bool queued = false;    // waiting in service_
    // What the guest should hear.
    bool sendRequest = false;
    bool sendResponse = false;
    bool sendCreditUpdate = false;
    uint32_t sendShutdown = 0;
    uint32_t shutdownSent = 0;
    // The host side.
    bool hostReadable = false;  // epoll said so and no read found it empty
    bool hostEof = false;
    bool hostGone = false;      // its end is closed
    bool hostHup = false;       // the socket said HUP: no longer watched
    // The guest side.
    bool guestNoSend = false;
    bool guestNoReceive = false;
    bool wroteShutdown = false;  // shutdown(SHUT_WR) done on our end
    // Credit: the guest's view of its buffer, and ours.
    uint32_t peerBufAlloc = 0;
    uint32_t peerFwdCnt = 0;
    uint32_t txCnt = 0;
    uint32_t fwdCnt = 0;
    uint32_t advertisedFwdCnt = 0;
    std::vector<uint8_t> toHost;  // guest bytes our end has not taken yet
    size_t toHostStart = 0;
    std::optional<VsockTime> deadline;
  };

  VsockMuxer(uint64_t guestCid, Owner& owner, common::UniqueFd epoll)
      : guestCid_(guestCid), owner_(owner), epoll_(std::move(epoll)) {}

  Connection* find(Key key);
  Connection* byToken(uint64_t token);
  Connection& add(Key key, Phase phase, common::UniqueFd fd);
  // Ends `c`: a reset to the guest when `reset`, a pending connect fails
  // with `error`. `c` is gone afterwards.
  void forget(Connection& c, bool reset, int error = ECONNRESET);
  void queueReset(Key key);
  // Drops the service queue's entries of forgotten connections.
  void purgeService();
  void setDeadline(Connection& c, std::optional<VsockTime> when);
  void failConnect(ConnectCompletion completion, uint32_t port, int error);
  std::optional<uint32_t> allocateHostPort();

  void acceptRequest(const VsockHeader& header, VsockTime now);
  void fromGuestEstablished(Connection& c, const VsockHeader& header, std::span<const uint8_t> payload, VsockTime now);
  void hostClosed(Connection& c, VsockTime now);
  // Writes what waits for our end; false when that ended `c`.
  bool flushToHost(Connection& c);
  // Writes one packet of `c` into `chain`, or gives it back.
  void serve(Connection& c, Chain& chain, ReceiveQueue& receive);
  // After any change: epoll interest, the service queue, the end.
  void settle(Connection& c);

  uint32_t credit(const Connection& c) const;
  bool canSendData(const Connection& c) const;
  bool wantsService(const Connection& c) const;
  VsockHeader headerFor(const Connection& c, VsockOp op) const;

  uint64_t guestCid_;
  Owner& owner_;
  common::UniqueFd epoll_;
  bool up_ = false;
  std::map<Key, Connection> connections_;
  std::unordered_map<uint64_t, Key> tokens_;
  std::set<std::pair<VsockTime, uint64_t>> deadlines_;
  std::set<uint32_t> listening_;
  std::unordered_map<uint32_t, size_t> hostPorts_;  // connections per host port
  std::deque<uint64_t> service_;     // tokens with something for the guest
  size_t staleQueued_ = 0;           // entries of service_ whose connection is forgotten
  std::deque<Key> resets_;
  size_t pendingConnects_ = 0;
  std::unordered_set<uint64_t> offersOut_;  // tokens offered and not answered yet
  common::DescriptorReserve descriptors_{kDescriptorReserve, kDescriptorRecount};
  uint64_t nextToken_ = 1;
  uint32_t nextHostPort_ = kFirstHostPort;
  Chain chain_;
  std::vector<iovec> iovecs_;
};

}  // namespace verdanook::vzl::qemu
