// The vhost-user vsock device's limits and timings, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace verdanook::vzl::qemu {

// The guest's context id, given to QEMU through the device configuration.
inline constexpr uint64_t kGuestCid = 3;

// Host ports for our own connects start here and skip those in use.
inline constexpr uint32_t kFirstHostPort = 1024;
// The guest has this long to answer a connect; then it is reset and fails
// with ETIMEDOUT.
inline constexpr std::chrono::seconds kConnectPatience{10};
// A connection ending on one side is reset and forgotten when the other
// has not finished within this long (the guest's own close waits as long).
inline constexpr std::chrono::seconds kClosePatience{8};

// Connections being set up: our connects awaiting the guest's answer, and
// the guest's requests awaiting the listener's. Beyond: an error, a reset.
inline constexpr size_t kMaxPendingConnects = 64;
inline constexpr size_t kMaxPendingOffers = 64;
// Connections alive at once, set-ups and closings included.
inline constexpr size_t kMaxConnections = 1024;
// Descriptors a guest's request leaves free for the rest of vz: our own
// connects (the control path's 16 clients take three each), a descriptor
// for each of the kMaxPendingOffers offers' listeners (the egress path
// connects one), QEMU's session and the network bridge. Counting them
// lists /proc/self/fd; once a count finds too few, requests are refused
// without another for kDescriptorRecount.
inline constexpr size_t kDescriptorReserve = 128;
inline constexpr std::chrono::milliseconds kDescriptorRecount{250};

// The receive buffer we advertise per connection (buf_alloc): what the
// guest may send before we have passed it on; we hold at most this much.
inline constexpr uint32_t kReceiveBuffer = 256 * 1024;
// A credit update goes to the guest once this much has been passed on
// since it last heard our count.
inline constexpr uint32_t kCreditUpdateThreshold = kReceiveBuffer / 4;
// The largest payload of one packet, either way (the guest's own maximum).
inline constexpr uint32_t kMaxPacketPayload = 64 * 1024;
// Resets owed to the guest for connections we do not hold; beyond, they
// are dropped (the guest's own timeouts end those).
inline constexpr size_t kMaxQueuedResets = 1024;

// What the device's thread takes in one go before it looks at its other
// work again: chains from one ring, messages from QEMU, events from its
// epoll and from the host sockets' own. A kick is never read: it only
// makes the next pass look at its ring.
inline constexpr size_t kMaxChainsPerPass = 256;
inline constexpr int kMessagesPerPass = 64;
inline constexpr int kEventsPerWait = 16;
inline constexpr int kSocketEventsPerPass = 64;

// The regions of QEMU's memory table may hold the moon's memory and this
// much more of QEMU's own; a larger table ends the session. Mapping a
// sparse file costs nothing but address space, which a QEMU in its
// guest's hands could otherwise take from us all.
inline constexpr uint64_t kSharedMemoryMargin = uint64_t{64} << 20;

// Calls and errors owed to the driver while the eventfd writer is busy;
// beyond, the oldest is dropped (the live rings have four eventfds).
inline constexpr size_t kMaxOwedSignals = 8;
// Stopping the eventfd writer frees a write that QEMU made block by
// reading the eventfd's count every interval, and leaves the writer
// behind after the patience (shared_eventfd.h).
inline constexpr std::chrono::milliseconds kWriterRescueInterval{10};
inline constexpr std::chrono::seconds kWriterStopPatience{2};

}  // namespace verdanook::vzl::qemu
