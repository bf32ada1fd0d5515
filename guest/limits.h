// Every limit and wire constant of the guest programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace verdanook::guest {

// Guest agent.
inline constexpr uint32_t kHostCid = 2;            // the host's context identifier
inline constexpr uint32_t kLocalCid = 1;           // a peer inside this moon (vsock loopback)
inline constexpr uint32_t kDefaultControlPort = 5000;
inline constexpr uint32_t kHostEgressPort = 5001;
inline constexpr const char* kDefaultControlSocket = "/run/verdanook/control.sock";
inline constexpr int kMaxControlConnections = 16;  // the VM host keeps the same limits
inline constexpr int kMaxEgressConnections = 64;
inline constexpr size_t kBridgeBufferSize = 8192;  // per direction per connection
// A bridge where neither side has moved a byte for this long is ended, so
// idle connections cannot hold the limited slots for ever. Generous: real
// connections (pooled HTTP, long polls) sit quiet for minutes.
inline constexpr std::chrono::milliseconds kBridgeIdleLimit = std::chrono::minutes(15);
inline constexpr int kListenBacklog = 128;
// Descriptors the guest agent may need at once: each bridged connection holds
// two streams, each duplicated for its second direction (64 egress
// connections: 256, plus the listener and the standard three). The soft
// limit is raised to this at start; past it a connection waits in the
// backlog rather than ending the agent.
inline constexpr unsigned kDescriptorBudget = 1024;
// How long accept pauses when out of descriptors before it tries again.
inline constexpr std::chrono::milliseconds kDescriptorShortagePause{50};

// Sandbox supervisor.
inline constexpr const char* kRuntimeDirectory = "/run/verdanook";
inline constexpr const char* kSandboxSocket = "/run/verdanook/sandbox.sock";
inline constexpr size_t kRequestLimit = 32;        // bytes of one request, line feed included
inline constexpr size_t kRequestReadBuffer = 8192;
inline constexpr int kRequestTimeoutSeconds = 10;  // a silent client is dropped, not waited for
inline constexpr size_t kDiagnosticLimit = 4096;   // bytes of the sandbox's stderr kept
inline constexpr size_t kDiagnosticChunk = 4096;

}  // namespace verdanook::guest
