// The vsock device's packet handling: guest packets read from transmit
// chains of fuzzed bytes, host ends that write, close and vanish, connects,
// listeners and their answers, receive buffers of any size, and time, all
// in the order the input says. Whatever happens, the connections and the
// resets owed stay within their bounds, and every packet written for the
// guest is a well-formed one inside the buffer it was given.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "common/byte_order.h"
#include "vm-host/vzl/qemu/vsock_limits.h"
#include "vm-host/vzl/qemu/vsock_muxer.h"
#include "vm-host/vzl/qemu/vsock_packet.h"

namespace {

using namespace verdanook::vzl;
using namespace verdanook::vzl::qemu;

constexpr uint64_t kCid = 3;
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
  uint32_t u32() { return uint32_t{byte()} | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

struct Owner final : VsockMuxer::Owner {
  struct Offer {
    uint32_t hostPort, guestPort;
    uint64_t token;
  };
  std::vector<verdanook::common::UniqueFd> ends;  // host ends the "callers" hold
  std::deque<Offer> offers;
  void keep(verdanook::common::UniqueFd fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);  // the fuzzer never waits on a host end
    ends.push_back(std::move(fd));
  }
  void completeConnect(ConnectCompletion, Result<std::shared_ptr<VirtioSocketConnection>> result) override {
    if (result) keep(verdanook::common::UniqueFd(::dup((*result)->fileDescriptor())));
  }
  void offer(uint32_t hostPort, uint32_t guestPort, uint64_t token, verdanook::common::UniqueFd hostEnd) override {
    keep(std::move(hostEnd));
    offers.push_back({hostPort, guestPort, token});
  }
};

// Receive buffers of the sizes the input says, checked as the muxer fills them.
struct Receive final : VsockMuxer::ReceiveQueue {
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<uint8_t> current;
  size_t taken = 0;
  bool take(Chain& chain) override {
    if (taken == buffers.size()) return false;
    current = buffers[taken++];
    chain = Chain();
    // Split in two, as a guest that keeps headers apart does.
    const size_t first = std::min<size_t>(current.size(), kVsockHeaderSize);
    if (first) chain.writable.push_back({current.data(), static_cast<uint32_t>(first)});
    if (current.size() > first)
      chain.writable.push_back({current.data() + first, static_cast<uint32_t>(current.size() - first)});
    chain.writableBytes = current.size();
    return true;
  }
  void giveBack() override { --taken; }
  void complete(const Chain&, uint32_t written) override {
    if (written > current.size()) std::abort();
    if (written == 0) return;
    if (written < kVsockHeaderSize) std::abort();
    const VsockHeader h =
        decodeVsockHeader(std::span<const uint8_t, kVsockHeaderSize>(current.data(), kVsockHeaderSize));
    if (h.srcCid != kHostCid || h.dstCid != kCid || h.type != kVsockTypeStream) std::abort();
    if (h.len != written - kVsockHeaderSize || h.len > kMaxPacketPayload) std::abort();
    if (h.len != 0 && h.op != static_cast<uint16_t>(VsockOp::rw)) std::abort();
    if (h.op < static_cast<uint16_t>(VsockOp::request) || h.op > static_cast<uint16_t>(VsockOp::creditRequest))
      std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{std::span(data, size)};
  Owner owner;
  auto made = VsockMuxer::make(kCid, owner);
  if (!made) return 0;
  VsockMuxer& muxer = **made;
  muxer.setTransportUp(true);
  VsockTime now{};
  std::vector<uint8_t> payload;
  for (int step = 0; step < 512 && !in.rest.empty(); ++step) {
    switch (in.byte() % 11) {
      case 0: {  // a well-addressed packet, ports from a few
        VsockHeader h;
        h.srcCid = kCid;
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
          if (payload.size() != h->len) std::abort();
          muxer.fromGuest(*h, payload, now);
        }
        break;
      }
      case 2: {  // a host end writes
        if (owner.ends.empty()) break;
        auto& end = owner.ends[in.byte() % owner.ends.size()];
        const auto bytes = in.bytes(uint32_t{in.byte()} << 6);
        if (end) (void)::send(end.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
      }
      case 3: {  // a host end half-closes, closes, or drains what it got
        if (owner.ends.empty()) break;
        auto& end = owner.ends[in.byte() % owner.ends.size()];
        const uint8_t how = in.byte() % 3;
        if (!end) break;
        if (how == 0) ::shutdown(end.get(), SHUT_WR);
        if (how == 1) end.reset();
        if (how == 2) {
          char sink[65536];
          while (::recv(end.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
        }
        break;
      }
      case 4: muxer.serviceSockets(now); break;
      case 5: {  // receive buffers appear
        Receive receive;
        for (uint8_t n = in.byte() % 8; n > 0; --n) receive.buffers.emplace_back(uint32_t{in.byte()} << 5);
        muxer.toGuest(receive);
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
    if (muxer.connectionCount() > kMaxConnections || muxer.queuedResets() > kMaxQueuedResets) std::abort();
  }
  return 0;
}
