// The guest agent's two modes: the control transport (host connections on a
// virtual-socket port bridged to the guest control socket) and egress
// (loopback TCP connections bridged to the host's port 5001).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/os_error.h"
#include "guest/zuzi_cli.h"

namespace verdanook::guest {

struct TransportError {
  enum class Kind { Listen, Accept, Start };
  Kind kind;
  common::IoError cause;

  // "cannot listen for planet control connections: <cause>" and the like;
  // egress mode uses the same three texts.
  std::string message() const;
};

// Whether an accept failed for want of descriptors or memory: then the
// connection waits in the backlog while the agent pauses for
// kDescriptorShortagePause, rather than ending.
bool waits_for_resources(int code);

// Raises `counter` by one unless it already holds `limit` (compare-and-swap,
// so it never passes the limit). Thread-safe.
bool try_raise(std::atomic<int>& counter, int limit);

namespace transport {
// Runs the mode the options choose; returns only with an error. Each ended
// bridge with an error prints one "verdanook-moon: ... connection ended: "
// line. Must be called once per process (the connection counter is shared
// with detached threads and lives as long as the process).
TransportError run(const ZuziOptions& options);
}  // namespace transport

namespace egress {
// Egress mode on 127.0.0.1:`port`; returns only with an error.
TransportError run(uint16_t port);
}  // namespace egress

// The diagnostic prefix of the guest agent.
inline constexpr const char* kZuziPrefix = "verdanook-moon: ";

}  // namespace verdanook::guest
