// The VM host's limits and wire constants, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace verdanook::vm_host {

// The longest socket path the VM host takes, in bytes: the platform's Unix
// address holds 104 path bytes, and the path needs its terminating zero.
inline constexpr size_t kMaxSocketPathBytes = 103;

// Memory sizes in the configuration are MiB; below this many the byte size
// fits 64 bits.
inline constexpr uint64_t kMemoryMiBLimit = uint64_t{1} << 44;
inline constexpr uint64_t kBytesPerMiB = uint64_t{1} << 20;

// The kernel parameter through which the moon learns its address; the
// command line gets a blank, this, and the address.
inline constexpr char kAddressParameter[] = " verdanook.address=";

// Virtual-socket ports: the moon's control port (host to moon) and the
// host's egress port (moon to host).
inline constexpr uint32_t kControlPort = 5000;
inline constexpr uint32_t kEgressPort = 5001;

// Connections each path keeps at once: control counts live bridges and
// connects in flight.
inline constexpr size_t kMaxControlConnections = 16;
inline constexpr size_t kMaxEgressConnections = 64;

// The control socket's listen backlog.
inline constexpr int kControlBacklog = 16;
// One buffer of this size per direction per bridged connection.
inline constexpr size_t kBridgeBufferSize = 65536;

// The network bridge's socket pair: receive buffers four times the send
// buffers, so a burst from the moon waits in the pump's socket.
inline constexpr int kNetworkSendBufferSize = 65536;
inline constexpr int kNetworkReceiveBufferSize = 262144;
// Bytes that may wait for the router before moon frames are dropped.
inline constexpr size_t kRouterQueueLimit = 65536;
// One receive from either side of the pump takes at most this much.
inline constexpr size_t kPumpReceiveSize = 4096;
// The pump looks at its stopping flag at least this often.
inline constexpr std::chrono::milliseconds kPumpPollInterval{100};
// A connect to the link socket follows the previous attempt no sooner.
inline constexpr std::chrono::milliseconds kRouterConnectSpacing{250};

}  // namespace verdanook::vm_host
