// One vhost-user session of the vsock device, back-end side: what the
// front-end (QEMU) negotiated, the guest's memory, and the two rings it
// hands us, receive (0) and transmit (1). The event queue stays in QEMU.
//
// We offer VIRTIO_F_VERSION_1 and the protocol-features bit, nothing else
// (no event index, no indirect descriptors, no packed ring, no seqpacket),
// and the protocol features CONFIG (QEMU's vhost-user-vsock wants it to
// read the guest's context id) and REPLY_ACK.
//
// QEMU's sequence: GET_FEATURES, GET/SET_PROTOCOL_FEATURES, SET_OWNER,
// SET_VRING_CALL per ring, GET_CONFIG; when the guest's driver starts the
// device: SET_FEATURES, SET_MEM_TABLE, then per ring SET_VRING_NUM,
// SET_VRING_BASE, SET_VRING_ADDR, SET_VRING_KICK, SET_VRING_CALL, and
// SET_VRING_ENABLE; when it stops: GET_VRING_BASE per ring.
//
// Each ring:
//
//   stopped --SET_VRING_KICK (memory, size, addresses set)--> started
//   started --GET_VRING_BASE (answers the next available index),
//             RESET_OWNER--> stopped (its kick descriptor closed)
//   started --a broken chain (virtqueue.h)--> failed, until stopped
//   enabled/disabled by SET_VRING_ENABLE; all enabled by a SET_FEATURES
//   without the protocol-features bit
//
// The device serves the guest while ready(): memory mapped and both rings
// started, enabled and not failed.
//
// QEMU may be in the hands of its guest. A request we do not serve, a
// payload of the wrong size, a ring index past 1, a feature we did not
// offer, a kick without a descriptor, a kick, call or error descriptor
// that is not an eventfd (shared_eventfd.h), a memory table that cannot be
// mapped or holds more than the moon's memory and kSharedMemoryMargin:
// handle() fails, and the device ends the session. Refusals the session
// survives are answered through REPLY_ACK when QEMU asks (a non-zero
// status): SET_CONFIG (the configuration is read-only), a ring size that
// is not a power of two, a ring that cannot start.
//
// Not thread-safe; the vsock device's thread owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/unique_fd.h"
#include "vm-host/vzl/error.h"
#include "vm-host/vzl/qemu/guest_memory.h"
#include "vm-host/vzl/qemu/vhost_user.h"
#include "vm-host/vzl/qemu/virtqueue.h"

namespace verdanook::vzl::qemu {

inline constexpr size_t kVsockQueueCount = 2;
inline constexpr size_t kRxQueue = 0;
inline constexpr size_t kTxQueue = 1;

inline constexpr uint64_t kOfferedFeatures = kVirtioFVersion1 | kVhostUserFProtocolFeatures;
inline constexpr uint64_t kOfferedProtocolFeatures = kVhostProtocolConfig | kVhostProtocolReplyAck;

class VhostSession {
 public:
  // Serves a guest of context id `guestCid` and `memorySize` bytes of memory.
  VhostSession(uint64_t guestCid, uint64_t memorySize);

  // Handles one message from the front-end, answering on `socket` where
  // the message wants it. An error ends the session.
  Result<void> handle(VhostMessage message, int socket);

  Virtqueue& queue(size_t index) { return queues_[index]; }
  // The ring's kick eventfd, or -1. Watch it edge-triggered; never read it
  // (shared_eventfd.h).
  int kickFd(size_t index) const { return kicks_[index].get(); }
  // Changes whenever a kick descriptor is replaced or dropped. The old one
  // stays open until releaseOldKicks(): QEMU holds the same file, so an
  // epoll registration of it outlives our close unless it is removed
  // first, and would report kicks for ever.
  uint64_t kickGeneration() const { return kickGeneration_; }
  void releaseOldKicks() { oldKicks_.clear(); }
  bool ready() const;

 private:
  Result<void> setVringFd(VhostRequest request, VhostMessage& message, bool& ok);
  void stopRing(size_t index);

  uint64_t guestCid_;
  uint64_t memoryLimit_;  // what the memory table's regions may hold in all
  uint64_t features_ = 0;
  uint64_t protocolFeatures_ = 0;
  GuestMemory memory_;
  std::array<Virtqueue, kVsockQueueCount> queues_;
  std::array<common::UniqueFd, kVsockQueueCount> kicks_;
  std::vector<common::UniqueFd> oldKicks_;
  std::array<bool, kVsockQueueCount> enabled_{};
  uint64_t kickGeneration_ = 0;
};

}  // namespace verdanook::vzl::qemu
