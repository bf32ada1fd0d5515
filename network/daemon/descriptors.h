// The daemon's share of the process descriptor limit.
//
// Every link and relay connection takes a descriptor, and moons may keep
// connecting; the tick's reads (configuration, key file), the ready file's
// write and the UDP socket must never be the ones left without. So the soft
// limit is raised to the hard limit at start, and the listeners stop
// accepting while fewer than kDescriptorReserve descriptors are free: a
// connection then waits in its socket's backlog until one is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/descriptor_limit.h"
#include "common/os_error.h"

namespace verdanook::network::daemon {

// Free descriptors kept for everything but new connections: the tick needs
// at most a handful at once (configuration, key file, ready file and its
// directory), the rest covers listeners a new configuration starts.
inline constexpr size_t kDescriptorReserve = 32;

// Raised to the hard limit at start.
using common::raise_descriptor_limit;

// Whether fewer than kDescriptorReserve descriptors are free under the
// current soft limit. Counting needs one descriptor itself: when none is
// left, or the count cannot be made, they are short.
bool descriptors_short();

// The one line a listener prints when it stops accepting for lack of
// descriptors: "verdanook-network: <socket>: ...".
void report_accept_paused(std::string_view socket);

// Whether `error` is this process running out of descriptors (EMFILE) or
// the system's table being full (ENFILE): the daemon's own state, never a
// fault of what it was reading.
bool out_of_descriptors(const common::IoError& error);

}  // namespace verdanook::network::daemon
