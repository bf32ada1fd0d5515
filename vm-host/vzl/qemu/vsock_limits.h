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
// epoll and from the host sockets' own, reads of a kick descriptor (an
// eventfd needs one; anything else QEMU passed is drained in steps).
inline constexpr size_t kMaxChainsPerPass = 256;
inline constexpr int kMessagesPerPass = 64;
inline constexpr int kEventsPerWait = 16;
inline constexpr int kSocketEventsPerPass = 64;
inline constexpr int kKickReads = 16;

}  // namespace verdanook::vzl::qemu
