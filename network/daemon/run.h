// verdanook-network: the command line, the start-up and the routing task.
//
// Start-up, in this order (any failure ends the program with its message):
//   1. the configuration path made absolute (symbolic links not resolved)
//   2. the lock beside it            6. the event channel (1024 slots)
//   3. load, keeping the raw bytes   7. the relay listener, if configured
//   4. the UDP socket bound          8. links: a listener per link
//   5. Router::reload, no previous   9. the ready file, with the bound address
//  10. the 250 ms tick (the first fires at once) and the loop
//
// The routing task runs on the main thread as three coroutines on one
// context, each looping on its own source: UDP datagrams, the event
// channel, and the tick. A completed receive is always handled: the three
// never race for one completion (a race over several receives would throw
// away the losers' results, a datagram or a LinkConnected). Completions run
// in the order they arrive, so no source starves the others. Every router
// call runs to its end inside one completion, so none interleaves with
// another; the listeners' tasks run on a second context with worker
// threads and meet the routing task only through channels.
//
// A tick re-reads the configuration. Reading it, checking the file system
// for unchanged bytes and loading new ones run on a thread of their own
// while the routing task goes on routing; it only applies what they found
// (below), and only a reload (key, listeners, ready file) holds it up. One tick's check starts after the one before
// was applied, so each sees the bytes and router in force:
//   unreadable or invalid           routing stops (retried every tick);
//                                   not when the daemon itself is out of
//                                   descriptors, which reads again next tick
//   same bytes, router present      not parsed again: only the file-system
//                                   checks (link and relay directories, key
//                                   file), then the tunnels' timers
//   listen, planetId or relaySocket
//     differ from the start-up file routing stops until they match again
//   otherwise                       reload, links, ready file; a failure
//                                   of the first two stops routing, of the
//                                   ready file ends the daemon; listeners
//                                   that found no descriptor are started by
//                                   a later tick while the new router runs
//
// The soft descriptor limit is raised to the hard one at start, and the
// listeners leave connections in their backlogs while descriptors run short
// (descriptors.h), so the tick always has the few it needs.
// While routing is stopped, datagrams, frames and relay datagrams are
// dropped and a relay client that connects is turned away; moons stay
// connected.
//
// Nothing is printed while the daemon runs, unless kDropReportVariable is
// set (not empty) in its environment: then a tick after which more was
// dropped than before prints one line, "verdanook-network: dropped:" and
// per link socket (by file name), "relay" and "planets" the non-zero counts
// of drops.h, e.g. "dropped: nic-....sock share 12, queue-full 3; planets
// refused 1". It is for finding where traffic goes, by hand or in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/os_error.h"
#include "network/daemon/event.h"
#include "network/daemon/link.h"
#include "network/daemon/router.h"

namespace verdanook::network::daemon {

inline constexpr std::string_view kProgramPrefix = "verdanook-network: ";
inline constexpr std::string_view kUsage = "usage: verdanook-network <config.json> | keygen <private-key-file>";
inline constexpr std::string_view kDropReportVariable = "VERDANOOK_NETWORK_DROPS";

// The running link listeners by path_key of their socket.
using Listeners = std::map<std::string, Listener>;

// Reconciles the listeners with the router's links: drops every listener
// whose link (path and lease) the router no longer has, forgets the frame
// senders of paths without a listener, then starts the missing listeners
// in configuration order. The first start-up failure is returned; the
// listeners started before it stay.
std::expected<void, common::IoError> links(const Router& router, Listeners& listeners, LinkSenders& senders,
                                           const EventSender& events, const asio::any_io_executor& executor);

// The largest datagram taken; a longer one is dropped.
inline constexpr size_t kMaxDatagram = 2048;
// A receive failure that keeps coming (a broken socket) would spin the
// routing task: after this many in a row the UDP loop pauses, as a timer
// wait so that the other sources run meanwhile, before it tries again.
inline constexpr unsigned kReceiveErrorsBeforePause = 8;
inline constexpr std::chrono::milliseconds kReceiveErrorPause{100};

using DatagramHandler = std::function<void(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from)>;

// The UDP loop of the routing task: every datagram of at most kMaxDatagram
// bytes received on `socket` goes to `handle`, in order; longer ones and
// failed receives are dropped (with the pause above). Datagrams already
// waiting when one arrives are taken in the same turn (a bounded number);
// `turn_done` runs at the end of each turn that handled any. It never ends
// by itself. `failures`, when given, counts the failed receives, and
// `drops` the datagrams too long to take.
asio::awaitable<void> receive_datagrams(asio::ip::udp::socket& socket, DatagramHandler handle,
                                        uint64_t* failures = nullptr, std::function<void()> turn_done = {},
                                        DropCounts* drops = nullptr);

// Whether `origin` is the listener running now at its path: the same path
// (component-wise), lease and instance number.
bool from_current_listener(const Listeners& listeners, const LinkOrigin& origin);

// Link connection events as the routing task applies them to the frame
// senders. LinkConnected from the current listener stores its sender; from
// any other it is dropped here, which closes that connection. LinkClosed
// removes the path's sender only when it comes from the current listener
// and the sender held has ended, so a closing event of a dropped listener
// or of an earlier connection never removes a live connection's sender.
void apply(LinkConnected& event, const Listeners& listeners, LinkSenders& senders);
void apply(const LinkClosed& event, const Listeners& listeners, LinkSenders& senders);

// The daemon on the configuration at `config_path`. Returns only when it
// has to end, with the error to print; everything it holds has been
// released by then, in the ending order (frame senders, link listeners,
// relay listener, event channel, router, UDP socket, lock).
common::IoError run(std::string_view config_path);

// The whole command line; gives the exit status. Diagnostics are one line
// on `err_fd` ("verdanook-network: " + message); keygen's public key goes
// to `out_fd`.
int main_program(int argc, const char* const* argv, int out_fd, int err_fd);

}  // namespace verdanook::network::daemon
