// The loopback server's front door: it accepts connections and reads each
// request head itself, so that a slow or silent peer costs a descriptor and
// a few kilobytes, never a serving thread.
//
// One gate thread polls the listening socket and every connection that is
// reading a head. A connection must deliver a whole head (up to the blank
// line) within GateLimits::head_deadline of its accept, or of the end of its
// previous answer when kept alive; one that misses the deadline, or whose
// head passes max_head_bytes, is closed.
//
// At most `total` connections are open at once. Every local client is
// 127.0.0.1 and needs no token to open one, so the cap must never turn the
// page away: a newcomer at the cap takes the place of the connection that
// has waited longest for its head (an idle kept-alive one included), once
// that one has waited drop_after, so that a head on its way is not cut off.
// With none such, newcomers wait in the listen backlog, never refused, until
// a connection ends or one has waited long enough. A request whose head
// comes at once (the page's) so always gets in, whatever silent or slow
// connections others hold; only requests being served keep their place.
//
// A complete head is served on a thread of its own (Serve), with the head
// and whatever followed it in Connection::buffered. Serve answers the one
// request and says whether the connection stays open; a kept connection
// comes back to the gate for its next head, under a new deadline. So
// serving threads exist only for requests whose heads have all arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/unique_fd.h"

namespace verdanook::desktop::loopback {

// A connection's whole request head must come within this. A browser sends
// one at once; this leaves room for a loaded machine.
inline constexpr std::chrono::milliseconds kHeadDeadline{10000};
// Far above the six connections and the event streams of a browser.
inline constexpr std::size_t kMaxConnections = 128;
// A client writes its head as soon as it has connected; this leaves room
// for a loaded machine, and is how long a page may wait for a place under
// a flood of new connections that send nothing.
inline constexpr std::chrono::milliseconds kDropAfter{500};
// The page's heads are about a kilobyte.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct GateLimits {
  std::chrono::milliseconds head_deadline = kHeadDeadline;
  std::size_t total = kMaxConnections;
  std::chrono::milliseconds drop_after = kDropAfter;
  std::size_t max_head_bytes = kMaxHeadBytes;
};

namespace detail {
struct GateState;
}  // namespace detail

// One accepted connection, owned by whoever reads or serves it; closing it
// (destruction) frees its place.
class Connection {
 public:
  Connection(common::UniqueFd fd, std::string peer_ip, int peer_port, std::shared_ptr<detail::GateState> gate);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& peer_ip() const { return peer_ip_; }
  int peer_port() const { return peer_port_; }
  // Bytes read and not yet consumed: first a complete head.
  std::string& buffered() { return buffered_; }
  // Requests answered on this connection so far.
  std::size_t served = 0;

 private:
  common::UniqueFd fd_;
  std::string peer_ip_;
  int peer_port_;
  std::string buffered_;
  std::shared_ptr<detail::GateState> gate_;
};

class ConnectionGate {
 public:
  // Answers the request whose head leads conn.buffered(); true keeps the
  // connection open for another request. Runs on a thread of its own.
  using Serve = std::function<bool(Connection& conn)>;

  // Listens on 127.0.0.1:`port` (0: any free port) and starts the gate
  // thread. `on_end`, if given, runs on the gate thread when it stops,
  // through stop() or a failure. Fails with one line of text.
  static std::expected<std::unique_ptr<ConnectionGate>, std::string> open(uint16_t port, GateLimits limits, Serve serve,
                                                                          std::function<void()> on_end = {});
  ~ConnectionGate();  // stop()
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  uint16_t port() const { return port_; }
  // True once stop() was called: a Serve should answer and let go.
  bool stopping() const;
  // Stops accepting, closes every connection waiting for a head, and waits
  // for the gate thread and every serving thread to end. Idempotent.
  void stop();

 private:
  ConnectionGate(std::shared_ptr<detail::GateState> state, uint16_t port);
  std::shared_ptr<detail::GateState> state_;
  uint16_t port_;
};

}  // namespace verdanook::desktop::loopback
