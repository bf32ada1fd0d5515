// The vsock device's packet handling: guest packets read from transmit
// chains of fuzzed bytes, host ends that write, close and vanish, connects,
// listeners and their answers, receive buffers of any size cut into any
// number of pieces, and time, all in the order the input says. After each
// step: what the muxer holds is bounded by its live connections and its
// limits; every packet written for the guest is a well-formed one inside
// the buffer it was given; the guest hears exactly the bytes each host end
// wrote, in order, and hears SHUTDOWN only after that end stopped writing
// and all it wrote has come.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vm-host/vzl/qemu/test_muxer.h"
#include "vm-host/vzl/qemu/vsock_limits.h"
#include "vm-host/vzl/qemu/vsock_muxer.h"
#include "vm-host/vzl/qemu/vsock_packet.h"

namespace {

using namespace verdanook::vzl;
using namespace verdanook::vzl::qemu;
using verdanook::vzl::qemu::testing::MuxerOwner;
using verdanook::vzl::qemu::testing::MuxerReceive;
using verdanook::vzl::qemu::testing::Packet;

constexpr uint32_t kPorts = 4;  // ports are drawn from a few, so packets meet connections

// Takes bytes off the front of the input; zeros once it is spent.
struct Input {
  std::span<const uint8_t> rest;
  uint8_t byte() {
    if (rest.empty()) return 0;
    const uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  uint32_t u16() { return uint32_t{byte()} | uint32_t{byte()} << 8; }
  uint32_t u32() { return u16() | u16() << 16; }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

// Ends the run, saying which invariant broke.
void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "vsock_packet_fuzz: %s\n", what);
  std::abort();
}

// One receive buffer's pieces, in one of a few shapes the input picks.
std::vector<uint32_t> bufferShape(Input& in) {
  constexpr auto header = static_cast<uint32_t>(kVsockHeaderSize);
  std::vector<uint32_t> pieces;
  switch (in.byte() % 5) {
    case 0: pieces.push_back(in.u16()); break;  // one piece of any size
    case 1: {                                   // exactly a header, cut anywhere
      const uint32_t cut = in.byte() % (header + 1);
      pieces = {cut, header - cut};
      break;
    }
    case 2:  // about a header, then a piece of any size
      pieces = {header - 4 + in.byte() % 8, in.u16()};
      break;
    case 3:  // a few small pieces, empty ones too
      for (uint8_t n = in.byte() % 9; n > 0; --n) pieces.push_back(in.byte());
      break;
    case 4: {  // many tiny pieces, more than one read may fill
      const uint32_t count = in.u16() % 2048 + 1;
      pieces.assign(count, in.byte() % 4);
      break;
    }
  }
  return pieces;
}

// What each host end wrote and what of it the guest has heard.
class Streams {
 public:
  explicit Streams(MuxerOwner& owner) : owner_(owner) {}

  // Takes note of host ends handed over since the last call: the newest
  // for a connection's ports is the one its packets belong to.
  void follow() {
    for (; streams_.size() < owner_.ends.size(); streams_.emplace_back()) {
      const auto& end = owner_.ends[streams_.size()];
      latest_[{end.hostPort, end.guestPort}] = streams_.size();
    }
  }
  void wrote(size_t end, std::span<const uint8_t> bytes) {
    streams_[end].written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void endedWriting(size_t end) { streams_[end].ended = true; }
  bool ended(size_t end) const { return streams_[end].ended; }

  void heard(const Packet& p) {
    const auto op = static_cast<VsockOp>(p.header.op);
    if (op != VsockOp::rw && op != VsockOp::shutdown) return;
    auto it = latest_.find({p.header.srcPort, p.header.dstPort});
    check(it != latest_.end(), "data or SHUTDOWN before the host end was handed over");
    Stream& s = streams_[it->second];
    if (op == VsockOp::rw) {
      const std::string_view bytes(reinterpret_cast<const char*>(p.payload.data()), p.payload.size());
      check(s.written.size() - s.heard >= bytes.size() && s.written.compare(s.heard, bytes.size(), bytes) == 0,
            "the guest heard bytes the host end did not write there");
      s.heard += p.payload.size();
    } else if (p.header.flags & kShutdownSend) {
      check(s.ended && s.heard == s.written.size(), "SHUTDOWN before the host end's end of stream");
    }
  }

 private:
  struct Stream {
    std::string written;
    size_t heard = 0;
    bool ended = false;  // shut for writing or closed
  };
  MuxerOwner& owner_;
  std::vector<Stream> streams_;  // one per owner_.ends entry
  std::map<std::pair<uint32_t, uint32_t>, size_t> latest_;
};

void checkFootprint(const VsockMuxer& muxer) {
  const auto f = muxer.footprint();
  check(f.connections <= kMaxConnections, "connections past their limit");
  check(f.tokens == f.connections, "tokens of forgotten connections");
  check(f.deadlines <= f.connections && f.hostPorts <= f.connections,
        "deadlines or host ports of forgotten connections");
  check(f.serviceQueue <= 2 * f.connections, "a service queue longer than twice the connections");
  check(f.resets <= kMaxQueuedResets, "resets past their limit");
  check(f.offersOut <= kMaxPendingOffers, "offers past their limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{std::span(data, size)};
  MuxerOwner owner;
  Streams streams(owner);
  MuxerReceive receive;
  auto made = VsockMuxer::make(kGuestCid, owner);
  if (!made) return 0;
  VsockMuxer& muxer = **made;
  muxer.setTransportUp(true);
  VsockTime now{};
  std::vector<uint8_t> payload;
  for (int step = 0; step < 512 && !in.rest.empty(); ++step) {
    switch (in.byte() % 11) {
      case 0: {  // a well-addressed packet, ports from a few
        VsockHeader h;
        h.srcCid = kGuestCid;
        h.dstCid = kHostCid;
        h.type = kVsockTypeStream;
        h.op = in.byte() % 9;
        h.dstPort = 1024 + in.byte() % kPorts;
        h.srcPort = 5000 + in.byte() % kPorts;
        h.flags = in.byte() % 4;
        h.bufAlloc = in.u32();
        h.fwdCnt = in.u32();
        const auto bytes = in.bytes(uint32_t{in.byte()} << 4);
        h.len = static_cast<uint32_t>(bytes.size());
        muxer.fromGuest(h, bytes, now);
        break;
      }
      case 1: {  // raw bytes read from a transmit chain cut into pieces
        const size_t pieces = in.byte() % 4 + 1;
        const auto raw = in.bytes(kVsockHeaderSize + in.byte());
        std::vector<uint8_t> bytes(raw.begin(), raw.end());
        Chain chain;
        const size_t step_ = bytes.empty() ? 1 : (bytes.size() + pieces - 1) / pieces;
        for (size_t at = 0; at < bytes.size(); at += step_) {
          const size_t n = std::min(step_, bytes.size() - at);
          chain.readable.push_back({bytes.data() + at, static_cast<uint32_t>(n)});
          chain.readableBytes += n;
        }
        if (auto h = readGuestPacket(chain, payload)) {
          check(payload.size() == h->len, "a guest packet's payload not as long as its header says");
          muxer.fromGuest(*h, payload, now);
        }
        break;
      }
      case 2: {  // a host end writes
        if (owner.ends.empty()) break;
        const size_t i = in.byte() % owner.ends.size();
        const auto bytes = in.bytes(uint32_t{in.byte()} << 6);
        auto& end = owner.ends[i].fd;
        if (!end || streams.ended(i)) break;
        const ssize_t n = ::send(end.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) streams.wrote(i, bytes.first(static_cast<size_t>(n)));
        break;
      }
      case 3: {  // a host end half-closes, closes, or drains what it got
        if (owner.ends.empty()) break;
        const size_t i = in.byte() % owner.ends.size();
        auto& end = owner.ends[i].fd;
        const uint8_t how = in.byte() % 3;
        if (!end) break;
        if (how == 0) ::shutdown(end.get(), SHUT_WR);
        if (how == 1) end.reset();
        if (how < 2) streams.endedWriting(i);
        if (how == 2) {
          char sink[65536];
          while (::recv(end.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
        }
        break;
      }
      case 4: muxer.serviceSockets(now); break;
      case 5: {  // the receive ring holds these buffers now
        receive.discard();
        for (uint8_t n = in.byte() % 8; n > 0; --n) receive.add(bufferShape(in));
        for (int pass = 0; pass < 4 && !muxer.toGuest(receive); ++pass) {
        }
        check(receive.fault.empty(), receive.fault.c_str());
        for (const Packet& p : receive.packets) streams.heard(p);
        receive.packets.clear();
        break;
      }
      case 6:
        now += std::chrono::milliseconds(uint32_t{in.byte()} * 100);
        muxer.expire(now);
        break;
      case 7:
        muxer.connect(5000 + in.byte() % kPorts, [](Result<std::shared_ptr<VirtioSocketConnection>>) {}, now);
        break;
      case 8: {
        const uint32_t port = 1024 + in.byte() % kPorts;
        if (in.byte() % 2) {
          muxer.listen(port);
        } else {
          muxer.unlisten(port);
        }
        break;
      }
      case 9:
        if (!owner.offers.empty()) {
          const auto o = owner.offers.front();
          owner.offers.pop_front();
          muxer.answerOffer(o.hostPort, o.guestPort, o.token, in.byte() % 2);
        }
        break;
      case 10: muxer.setTransportUp(in.byte() % 4 != 0); break;
    }
    streams.follow();
    checkFootprint(muxer);
  }
  return 0;
}
