// Stand-ins around the vsock muxer, for its tests and its fuzz target: an
// owner that keeps the host ends and the offers as callers would, and the
// guest's receive buffers in any shape, each packet written into them
// checked and decoded. Test code only; no waits.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "vm-host/vzl/qemu/vsock_limits.h"
#include "vm-host/vzl/qemu/vsock_muxer.h"
#include "vm-host/vzl/qemu/vsock_packet.h"

namespace verdanook::vzl::qemu::testing {

struct Packet {
  VsockHeader header;
  std::vector<uint8_t> payload;
};

// What the fake guest advertises as its receive buffer.
inline constexpr uint32_t kGuestBufAlloc = 64 * 1024;

// A header from the guest (cid kGuestCid) at `guestPort` to the host's
// `hostPort`.
inline VsockHeader guestHeader(VsockOp op, uint32_t hostPort, uint32_t guestPort, uint32_t fwdCnt = 0) {
  VsockHeader h;
  h.srcCid = kGuestCid;
  h.dstCid = kHostCid;
  h.srcPort = guestPort;
  h.dstPort = hostPort;
  h.type = kVsockTypeStream;
  h.op = static_cast<uint16_t>(op);
  h.bufAlloc = kGuestBufAlloc;
  h.fwdCnt = fwdCnt;
  return h;
}

class MuxerOwner final : public VsockMuxer::Owner {
 public:
  struct End {
    common::UniqueFd fd;  // non-blocking: nothing waits on it
    uint32_t hostPort = 0;
    uint32_t guestPort = 0;
  };
  struct Offer {
    uint32_t hostPort = 0;
    uint32_t guestPort = 0;
    uint64_t token = 0;
  };
  std::vector<End> ends;     // every host end handed over, in order
  std::deque<Offer> offers;  // not answered yet

  void completeConnect(ConnectCompletion completion, Result<std::shared_ptr<VirtioSocketConnection>> result) override {
    if (result) {
      const auto& c = **result;
      keep(common::UniqueFd(::fcntl(c.fileDescriptor(), F_DUPFD_CLOEXEC, 0)), c.sourcePort(), c.destinationPort());
    }
    if (completion) completion(std::move(result));
  }
  void offer(uint32_t hostPort, uint32_t guestPort, uint64_t token, common::UniqueFd hostEnd) override {
    keep(std::move(hostEnd), hostPort, guestPort);
    offers.push_back({hostPort, guestPort, token});
  }

 private:
  void keep(common::UniqueFd fd, uint32_t hostPort, uint32_t guestPort) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    ends.push_back({std::move(fd), hostPort, guestPort});
  }
};

// The guest's receive buffers, taken in the order added. Each is cut into
// pieces of the sizes given (zero-sized ones too), laid end to end.
class MuxerReceive final : public VsockMuxer::ReceiveQueue {
 public:
  std::vector<Packet> packets;  // written, in order
  size_t emptied = 0;           // handed back with nothing written
  std::string fault;            // the first malformed write, if any

  void add(std::vector<uint32_t> pieces) { shapes_.push_back(std::move(pieces)); }
  void add(size_t count, const std::vector<uint32_t>& pieces) {
    for (size_t i = 0; i < count; ++i) add(pieces);
  }
  // Drops the buffers not taken yet.
  void discard() { shapes_.clear(); }

  bool take(Chain& chain) override {
    if (shapes_.empty()) return false;
    taken_ = std::move(shapes_.front());
    shapes_.pop_front();
    size_t total = 0;
    for (uint32_t size : taken_) total += size;
    memory_.assign(total, 0);
    chain = Chain();
    chain.head = ++heads_;
    size_t at = 0;
    for (uint32_t size : taken_) {
      chain.writable.push_back({memory_.data() + at, size});
      at += size;
    }
    chain.writableBytes = total;
    return true;
  }
  void giveBack() override { shapes_.push_front(std::move(taken_)); }
  void complete(const Chain& chain, uint32_t written) override {
    if (chain.head != heads_) return note("a buffer completed that was not the one taken");
    if (written > memory_.size()) return note("more written than the buffer holds");
    if (written == 0) {
      ++emptied;
      return;
    }
    if (written < kVsockHeaderSize) return note("a write shorter than a header");
    Packet p;
    p.header = decodeVsockHeader(std::span<const uint8_t, kVsockHeaderSize>(memory_.data(), kVsockHeaderSize));
    const VsockHeader& h = p.header;
    if (h.srcCid != kHostCid || h.dstCid != kGuestCid || h.type != kVsockTypeStream)
      return note("a misaddressed packet");
    if (h.len != written - kVsockHeaderSize || h.len > kMaxPacketPayload)
      return note("a length that is not the write's");
    if (h.op < static_cast<uint16_t>(VsockOp::request) || h.op > static_cast<uint16_t>(VsockOp::creditRequest))
      return note("an unknown op");
    if (h.len != 0 && h.op != static_cast<uint16_t>(VsockOp::rw)) return note("a payload on a packet other than RW");
    p.payload.assign(memory_.begin() + kVsockHeaderSize, memory_.begin() + written);
    packets.push_back(std::move(p));
  }

 private:
  void note(const char* what) {
    if (fault.empty()) fault = what;
  }

  std::deque<std::vector<uint32_t>> shapes_;
  std::vector<uint32_t> taken_;
  std::vector<uint8_t> memory_;  // the taken buffer's bytes
  uint16_t heads_ = 0;
};

}  // namespace verdanook::vzl::qemu::testing
