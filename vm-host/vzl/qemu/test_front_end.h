// A stand-in for QEMU and its guest, for the vsock device's tests: it
// speaks vhost-user over a socketpair as QEMU does, keeps the guest's
// memory in a sealed memfd, lays the receive and transmit rings out in it,
// and moves vsock packets through them as the guest's driver does.
//
//   memfd (kMemorySize), guest-physical kGuestBase, QEMU-user kUserBase
//   0x000000  rx descriptors, used ring, available ring (one page each)
//   0x003000  tx descriptors, used ring, available ring
//   0x010000  rx buffers: kSlots x kRxSlotSize; slot s uses descriptors
//             2s (and 2s+1 when split: header, then data)
//   0x100000  tx buffers: kSlots x kTxSlotSize; slot s uses descriptors
//             2s (header) and 2s+1 (payload, when there is one)
//
// Every wait is bounded by testing::kPatience. Test code only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/unique_fd.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/qemu/test_muxer.h"
#include "vm-host/vzl/qemu/vhost_session.h"
#include "vm-host/vzl/qemu/vhost_user.h"
#include "vm-host/vzl/qemu/virtqueue.h"
#include "vm-host/vzl/qemu/vsock_packet.h"

namespace verdanook::vzl::qemu::testing {

using namespace std::chrono_literals;

inline constexpr uint64_t kGuestBase = 0x40000000;
inline constexpr uint64_t kUserBase = 0x7f5500000000;
inline constexpr size_t kMemorySize = 4 << 20;
inline constexpr uint16_t kRingSize = 64;
inline constexpr size_t kSlots = kRingSize / 2;
inline constexpr size_t kRingAreas[2] = {0x0000, 0x3000};
// Inside a ring's area: descriptors at 0, then these.
inline constexpr size_t kUsedOffset = 0x1000;
inline constexpr size_t kAvailOffset = 0x2000;
inline constexpr size_t kRxBuffers = 0x10000;
inline constexpr size_t kRxSlotSize = 0x2000;
inline constexpr size_t kTxBuffers = 0x100000;
inline constexpr size_t kTxSlotSize = 0x11000;
inline constexpr size_t kTxPayloadOffset = 64;
// Descriptors a QEMU in its guest's hands may pass where eventfds and
// guest memory belong.
namespace hostile {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("hostile descriptor: ") + what);
}

// The write end of a pipe nobody reads: a write raises SIGPIPE.
inline common::UniqueFd brokenPipe() {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  ::close(fds[0]);
  return common::UniqueFd(fds[1]);
}

// Readable every microsecond.
inline common::UniqueFd fastTimer() {
  common::UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  const itimerspec every{{0, 1000}, {0, 1000}};
  check(fd && ::timerfd_settime(fd.get(), 0, &every, nullptr) == 0, "timerfd");
  return fd;
}

// A semaphore eventfd that reads as 1 for about 2^64 reads.
inline common::UniqueFd fullSemaphore() {
  common::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
  const uint64_t count = UINT64_MAX - 1;
  check(fd && ::write(fd.get(), &count, sizeof count) == 8, "eventfd");
  return fd;
}

// A sealed memfd of `size` bytes, none of them touched.
inline common::UniqueFd sparseMemory(uint64_t size) {
  common::UniqueFd fd(::memfd_create("guest", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  check(fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 &&
            ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0,
        "memfd");
  return fd;
}

// A memory table of `count` regions of `size` bytes each, side by side, all
// at the start of one file.
inline std::vector<uint8_t> memoryTable(size_t count, uint64_t size, uint64_t guestBase, uint64_t userBase) {
  std::vector<uint8_t> table(kVhostMemoryTableHeaderSize + count * kVhostMemoryRegionSize);
  common::store_le32(table.data(), static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    uint8_t* r = table.data() + kVhostMemoryTableHeaderSize + i * kVhostMemoryRegionSize;
    common::store_le64(r, guestBase + i * size);
    common::store_le64(r + 8, size);
    common::store_le64(r + 16, userBase + i * size);
  }
  return table;
}

// Whether this kernel shows an eventfd's semaphore mode in its fdinfo
// (older ones do not, so the device cannot refuse one there).
inline bool kernelShowsSemaphores() {
  common::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE));
  common::UniqueFd info(::open(("/proc/self/fdinfo/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
  char text[512] = {};
  return info && ::read(info.get(), text, sizeof text - 1) > 0 && std::strstr(text, "eventfd-semaphore:");
}

}  // namespace hostile

class FakeFrontEnd {
 public:
  // `sealed` false makes a memfd the device must refuse.
  explicit FakeFrontEnd(bool sealed = true) {
    memfd_ = common::UniqueFd(::memfd_create("guest", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    require(memfd_.valid() && ::ftruncate(memfd_.get(), kMemorySize) == 0, "memfd");
    if (sealed) require(::fcntl(memfd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0, "seals");
    void* m = ::mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_.get(), 0);
    require(m != MAP_FAILED, "mmap");
    memory_ = static_cast<uint8_t*>(m);
    int pair[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    socket_ = common::UniqueFd(pair[0]);
    deviceEnd_ = common::UniqueFd(pair[1]);
    for (int q = 0; q < 2; ++q) {
      kicks_[q] = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      calls_[q] = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
  }
  // On QEMU's end of a socket whose other end a device serves elsewhere.
  explicit FakeFrontEnd(common::UniqueFd socket) : FakeFrontEnd() {
    socket_ = std::move(socket);
    deviceEnd_.reset();
  }
  ~FakeFrontEnd() { ::munmap(memory_, kMemorySize); }
  FakeFrontEnd(const FakeFrontEnd&) = delete;
  FakeFrontEnd& operator=(const FakeFrontEnd&) = delete;

  common::UniqueFd takeDeviceEnd() { return std::move(deviceEnd_); }
  uint8_t* memory() { return memory_; }
  int memfd() const { return memfd_.get(); }
  int socket() const { return socket_.get(); }

  // ---- vhost-user, as QEMU ----

  void send(VhostRequest request, std::span<const uint8_t> payload = {}, std::vector<int> fds = {},
            uint32_t flags = kVhostVersion) {
    sendRaw(static_cast<uint32_t>(request), flags, payload, fds);
  }
  void sendRaw(uint32_t request, uint32_t flags, std::span<const uint8_t> payload, const std::vector<int>& fds) {
    std::vector<uint8_t> bytes(kVhostHeaderSize);
    common::store_le32(bytes.data(), request);
    common::store_le32(bytes.data() + 4, flags);
    common::store_le32(bytes.data() + 8, static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    sendBytes(bytes, fds);
  }
  // Any bytes, with `fds` riding on the first.
  void sendBytes(std::span<const uint8_t> bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
    if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    require(::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()), "sendmsg");
  }

  struct Reply {
    uint32_t request = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> payload;
  };
  // The device's next answer, or nothing when the socket ends first.
  std::optional<Reply> reply() {
    uint8_t header[kVhostHeaderSize];
    if (!readExactly(header, sizeof header)) return std::nullopt;
    Reply r{common::load_le32(header), common::load_le32(header + 4), {}};
    r.payload.resize(common::load_le32(header + 8));
    if (!readExactly(r.payload.data(), r.payload.size())) return std::nullopt;
    return r;
  }
  uint64_t replyU64() {
    auto r = reply();
    require(r && r->payload.size() == 8, "a u64 answer");
    return common::load_le64(r->payload.data());
  }
  // What QEMU's exit does to the session: its end of the socket closes.
  void hangUp() { socket_.reset(); }
  // Whether the device closes the socket within the patience.
  bool deviceClosed() {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(verdanook::testing::kPatience).count())) != 1)
      return false;
    char byte;
    return ::recv(socket_.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }

  static std::vector<uint8_t> u64(uint64_t v) { return encodeVhostU64(v); }
  static std::vector<uint8_t> state(uint32_t index, uint32_t num) { return encodeVringState({index, num}); }

  // What QEMU does when the device is made.
  void negotiate() {
    send(VhostRequest::getFeatures);
    require(replyU64() == kOfferedFeatures, "features");
    send(VhostRequest::getProtocolFeatures);
    require(replyU64() == kOfferedProtocolFeatures, "protocol features");
    send(VhostRequest::setProtocolFeatures, u64(kOfferedProtocolFeatures));
    send(VhostRequest::setOwner);
  }

  std::vector<uint8_t> memoryTable(uint64_t size = kMemorySize, uint64_t mmapOffset = 0) {
    std::vector<uint8_t> t(kVhostMemoryTableHeaderSize + kVhostMemoryRegionSize);
    common::store_le32(t.data(), 1);
    common::store_le64(t.data() + 8, kGuestBase);
    common::store_le64(t.data() + 16, size);
    common::store_le64(t.data() + 24, kUserBase);
    common::store_le64(t.data() + 32, mmapOffset);
    return t;
  }
  // SET_MEM_TABLE with need_reply; the status REPLY_ACK gives.
  uint64_t setMemTable(uint64_t size = kMemorySize) {
    send(VhostRequest::setMemTable, memoryTable(size), {memfd_.get()}, kVhostVersion | kVhostFlagNeedReply);
    return replyU64();
  }

  // Descriptors a hostile QEMU passes for a ring instead of the fake's own
  // eventfds (not owned): its kick, its call, and an error descriptor,
  // which the fake sends only when one is set here.
  struct RingDescriptors {
    std::optional<int> kick, call, error;
  };
  std::array<RingDescriptors, 2> passed;

  // What QEMU does when the guest's driver starts the device; the receive
  // ring then holds every rx slot.
  void startRings(bool splitRx = true, size_t rxData = 4096) {
    rxUsed_ = txUsed_ = 0;
    txFree_.clear();
    send(VhostRequest::setFeatures, u64(kOfferedFeatures));
    require(setMemTable() == 0, "memory table");
    for (uint32_t q = 0; q < 2; ++q) {
      clearRing(q);
      send(VhostRequest::setVringNum, state(q, kRingSize));
      send(VhostRequest::setVringBase, state(q, 0));
      std::vector<uint8_t> address(kVhostVringAddressSize);
      common::store_le32(address.data(), q);
      common::store_le64(address.data() + 8, kUserBase + kRingAreas[q]);
      common::store_le64(address.data() + 16, kUserBase + kRingAreas[q] + kUsedOffset);
      common::store_le64(address.data() + 24, kUserBase + kRingAreas[q] + kAvailOffset);
      send(VhostRequest::setVringAddr, address);
      send(VhostRequest::setVringKick, u64(q), {passed[q].kick.value_or(kicks_[q].get())});
      send(VhostRequest::setVringCall, u64(q), {passed[q].call.value_or(calls_[q].get())});
      if (passed[q].error) send(VhostRequest::setVringErr, u64(q), {*passed[q].error});
    }
    splitRx_ = splitRx;
    rxData_ = rxData;
    for (size_t s = 0; s < kSlots; ++s) offerRx(s, false);
    for (size_t s = 0; s < kSlots; ++s) txFree_.push_back(s);
    // Enabling last, with a reply, makes sure the device has read it all.
    for (uint32_t q = 0; q < 2; ++q) send(VhostRequest::setVringEnable, state(q, 1));
    send(VhostRequest::setOwner, {}, {}, kVhostVersion | kVhostFlagNeedReply);
    require(replyU64() == 0, "enabled");
    kick(kRxQueue);
  }

  // startRings(), or false once the device has ended the session on the
  // way (a send or an answer failed).
  bool tryStartRings() {
    try {
      startRings();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // GET_VRING_BASE on both rings: their next available indexes.
  std::pair<uint32_t, uint32_t> stopRings() {
    std::pair<uint32_t, uint32_t> bases;
    for (uint32_t q = 0; q < 2; ++q) {
      send(VhostRequest::getVringBase, state(q, 0));
      auto r = reply();
      require(r && r->payload.size() == 8 && common::load_le32(r->payload.data()) == q, "a ring base");
      (q == 0 ? bases.first : bases.second) = common::load_le32(r->payload.data() + 4);
    }
    return bases;
  }

  // ---- the rings, as the guest's driver ----

  uint8_t* ring(size_t q, size_t offset) { return memory_ + kRingAreas[q] + offset; }
  uint8_t* descriptor(size_t q, uint16_t index) { return ring(q, 0) + index * kDescriptorSize; }
  void writeDescriptor(size_t q, uint16_t index, uint64_t address, uint32_t length, uint16_t flags, uint16_t next) {
    uint8_t* d = descriptor(q, index);
    common::store_le64(d, address);
    common::store_le32(d + 8, length);
    common::store_le16(d + 12, flags);
    common::store_le16(d + 14, next);
  }
  std::atomic_ref<uint16_t> availIdx(size_t q) {
    return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ring(q, kAvailOffset + 2)));
  }
  std::atomic_ref<uint16_t> usedIdx(size_t q) {
    return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ring(q, kUsedOffset + 2)));
  }
  // Puts `head` on the available ring and kicks.
  void publish(size_t q, uint16_t head) {
    const uint16_t idx = availIdx(q).load();
    common::store_le16(ring(q, kAvailOffset + 4 + 2 * (idx % kRingSize)), head);
    availIdx(q).store(static_cast<uint16_t>(idx + 1), std::memory_order_release);
  }
  // Kicks through the descriptor QEMU passed; one not its own need not
  // take it.
  void kick(size_t q) {
    const uint64_t one = 1;
    const ssize_t n = ::write(passed[q].kick.value_or(kicks_[q].get()), &one, sizeof one);
    require(n == 8 || passed[q].kick, "kick");
  }
  static uint64_t guestAddress(size_t offset) { return kGuestBase + offset; }

  // Sends one packet through the transmit ring; its len is the payload's.
  void sendPacket(VsockHeader header, std::span<const uint8_t> payload = {}) {
    header.len = static_cast<uint32_t>(payload.size());
    require(payload.size() <= kTxSlotSize - kTxPayloadOffset, "a payload that fits a slot");
    reclaimTx();
    for (int i = 0; txFree_.empty(); ++i) {
      require(i < 1000, "a free transmit slot");
      waitCall(kTxQueue, 30ms);
      reclaimTx();
    }
    const size_t s = txFree_.front();
    txFree_.pop_front();
    const size_t base = kTxBuffers + s * kTxSlotSize;
    const auto bytes = encodeVsockHeader(header);
    std::memcpy(memory_ + base, bytes.data(), bytes.size());
    const auto d = static_cast<uint16_t>(2 * s);
    if (payload.empty()) {
      writeDescriptor(kTxQueue, d, guestAddress(base), kVsockHeaderSize, 0, 0);
    } else {
      std::memcpy(memory_ + base + kTxPayloadOffset, payload.data(), payload.size());
      writeDescriptor(kTxQueue, d, guestAddress(base), kVsockHeaderSize, kDescriptorNext, static_cast<uint16_t>(d + 1));
      writeDescriptor(kTxQueue, static_cast<uint16_t>(d + 1), guestAddress(base + kTxPayloadOffset),
                      static_cast<uint32_t>(payload.size()), 0, 0);
    }
    publish(kTxQueue, d);
    kick(kTxQueue);
  }

  // The next packet from the device, or nothing within `limit`.
  // Buffers handed back empty are offered again, and counted in emptied().
  std::optional<Packet> receivePacket(std::chrono::milliseconds limit = verdanook::testing::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint32_t head = 0;
    uint32_t length = 0;
    do {
      while (rxUsed_ == usedIdx(kRxQueue).load(std::memory_order_acquire)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        waitCall(kRxQueue, std::min<std::chrono::milliseconds>(left, 50ms));
      }
      const uint8_t* element = ring(kRxQueue, kUsedOffset + 4 + 8 * (rxUsed_ % kRingSize));
      head = common::load_le32(element);
      length = common::load_le32(element + 4);
      ++rxUsed_;
      require(head % 2 == 0 && head / 2 < kSlots && (length == 0 || length >= kVsockHeaderSize),
              "a used receive buffer");
      if (length == 0) {
        ++emptied_;
        offerRx(head / 2, true);
      }
    } while (length == 0);
    const uint8_t* slot = memory_ + kRxBuffers + (head / 2) * kRxSlotSize;
    Packet p;
    p.header = decodeVsockHeader(std::span<const uint8_t, kVsockHeaderSize>(slot, kVsockHeaderSize));
    require(p.header.len == length - kVsockHeaderSize, "a packet as long as its buffer says");
    p.payload.assign(slot + kVsockHeaderSize, slot + length);
    offerRx(head / 2, true);
    return p;
  }
  // Whether the device has taken everything put on the transmit ring.
  bool transmitted() {
    return verdanook::testing::wait_until(
        [&] { return usedIdx(kTxQueue).load(std::memory_order_acquire) == availIdx(kTxQueue).load(); });
  }
  // Whether no packet arrives for `quiet`.
  bool silentFor(std::chrono::milliseconds quiet) { return !receivePacket(quiet); }

  static VsockHeader header(VsockOp op, uint32_t hostPort, uint32_t guestPort, uint32_t fwdCnt = 0) {
    return guestHeader(op, hostPort, guestPort, fwdCnt);
  }

  uint16_t rxUsed() const { return rxUsed_; }
  size_t emptied() const { return emptied_; }
  // Receive buffers offered from now on hold `rxData` bytes past the header.
  void resizeReceiveBuffers(size_t rxData) {
    require(rxData <= kRxSlotSize - kVsockHeaderSize, "a receive buffer that fits a slot");
    rxData_ = rxData;
  }

 private:
  static void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fake front-end: ") + what);
  }

  bool readExactly(uint8_t* into, size_t size) {
    size_t done = 0;
    while (done < size) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(verdanook::testing::kPatience).count())) != 1)
        return false;
      const ssize_t n = ::recv(socket_.get(), into + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void clearRing(size_t q) { std::memset(ring(q, 0), 0, 0x3000); }

  void offerRx(size_t s, bool kickNow) {
    const size_t base = kRxBuffers + s * kRxSlotSize;
    const auto d = static_cast<uint16_t>(2 * s);
    if (splitRx_) {
      writeDescriptor(kRxQueue, d, guestAddress(base), kVsockHeaderSize, kDescriptorWrite | kDescriptorNext,
                      static_cast<uint16_t>(d + 1));
      writeDescriptor(kRxQueue, static_cast<uint16_t>(d + 1), guestAddress(base + kVsockHeaderSize),
                      static_cast<uint32_t>(rxData_), kDescriptorWrite, 0);
    } else {
      writeDescriptor(kRxQueue, d, guestAddress(base), static_cast<uint32_t>(kVsockHeaderSize + rxData_),
                      kDescriptorWrite, 0);
    }
    publish(kRxQueue, d);
    if (kickNow) kick(kRxQueue);
  }

  void reclaimTx() {
    while (txUsed_ != usedIdx(kTxQueue).load(std::memory_order_acquire)) {
      const uint32_t head = common::load_le32(ring(kTxQueue, kUsedOffset + 4 + 8 * (txUsed_ % kRingSize)));
      ++txUsed_;
      txFree_.push_back(head / 2);
    }
  }

  void waitCall(size_t q, std::chrono::milliseconds limit) {
    pollfd p{calls_[q].get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(calls_[q].get(), &count, sizeof count);
    }
  }

  common::UniqueFd memfd_;
  uint8_t* memory_ = nullptr;
  common::UniqueFd socket_;
  common::UniqueFd deviceEnd_;
  common::UniqueFd kicks_[2];
  common::UniqueFd calls_[2];
  bool splitRx_ = true;
  size_t rxData_ = 4096;
  uint16_t rxUsed_ = 0;
  uint16_t txUsed_ = 0;
  size_t emptied_ = 0;
  std::deque<size_t> txFree_;
};

}  // namespace verdanook::vzl::qemu::testing
