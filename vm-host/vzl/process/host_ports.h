// The host's virtual-socket ports of a process moon: guest connections to
// them, up to the moment they say which guest port they come from
// ("CONNECT <port>\n", vsock_host.h). Only then is a connection one the
// machine offers to its listener's delegate.
//
// The moon is a peer that may be hostile: it may open thousands of
// connections and say nothing on them. So
//   - hellos are read on the main queue, a non-blocking read each time a
//     connection turns readable: no thread waits on a silent guest;
//   - each hello has a deadline (HostPortLimits::deadline from its
//     accept), kept by one timer for all, on the main queue too;
//   - at most HostPortLimits::handshakes hellos are awaited at once; at
//     that many, every port stops accepting and new connections wait in
//     the kernel's backlog (a full backlog refuses the guest's connect),
//     until one hello ends;
//   - an accept that fails for a want of descriptors or memory (EMFILE,
//     ENFILE, ENOBUFS, ENOMEM: any error but EAGAIN, EINTR and
//     ECONNABORTED) stops that port for HostPortLimits::retry instead of
//     being tried again at once, which a level-triggered listener would do
//     for as long as the want lasts.
// A connection that closes, says something else, says too much or is too
// slow is closed; the guest sees its connect reset.
//
// Threads: make() on any thread; everything else, and the arrival
// callback, on the main queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/vsock_line.h"
#include "vm-host/vzl/dispatch.h"

namespace verdanook::vzl::process {

// Hellos awaited at once, over all ports: as many as the egress bridges a
// moon may hold.
inline constexpr size_t kMaxGuestHandshakes = 64;
// How long a port whose accept failed for want of resources rests.
inline constexpr std::chrono::milliseconds kAcceptRetry{100};

struct HostPortLimits {
  size_t handshakes = kMaxGuestHandshakes;
  std::chrono::milliseconds deadline = std::chrono::seconds(common::vsock_line::kWaitSeconds);
  std::chrono::milliseconds retry = kAcceptRetry;
};

class HostPorts : public std::enable_shared_from_this<HostPorts> {
 public:
  using Limits = HostPortLimits;
  // A connection whose hello came: its host port, the guest's port, and the
  // connection (blocking, close-on-exec), which the callee now owns.
  using Arrival = std::function<void(uint32_t port, uint32_t guestPort, common::UniqueFd connection)>;

  // Fails with the system's error when its timer cannot be made.
  static std::expected<std::shared_ptr<HostPorts>, common::IoError> make(dispatch::MainQueue& queue, Arrival arrived,
                                                                         Limits limits = {});
  ~HostPorts();
  HostPorts(const HostPorts&) = delete;
  HostPorts& operator=(const HostPorts&) = delete;

  // Accepts on `listener` (listening, non-blocking) for host `port`; a port
  // opened again replaces its listener.
  void open(uint32_t port, common::UniqueFd listener);
  // Stops accepting on `port` and closes its connections still saying hello.
  void close(uint32_t port);
  // close() for every port; the timer stops.
  void closeAll();

  // Hellos awaited now (for tests).
  size_t handshakes() const { return handshakes_.size(); }

  // Private to make(); public for std::make_shared.
  HostPorts(dispatch::MainQueue& queue, Arrival arrived, Limits limits, common::UniqueFd timer);

 private:
  struct Port {
    std::shared_ptr<common::UniqueFd> listener;   // shared with the watch's cancel handler
    std::shared_ptr<dispatch::ReadSource> watch;  // null while not accepting
    std::chrono::steady_clock::time_point restAfter{};  // accept failed: rest until then
    bool resting = false;
  };
  struct Handshake {
    uint32_t port = 0;
    std::shared_ptr<common::UniqueFd> connection;  // shared with the watch's cancel handler
    std::shared_ptr<dispatch::ReadSource> watch;
    std::chrono::steady_clock::time_point deadline;
    std::string line;
  };

  void acceptOn(uint32_t port);
  void readHello(uint64_t key);
  void end(uint64_t key);  // closes the connection
  void arrive(uint64_t key, uint32_t guestPort);
  // Watches each port that should accept now, and stops those that should not.
  void updateWatches();
  void timerFired();
  void armTimer();

  dispatch::MainQueue& queue_;
  Arrival arrived_;
  Limits limits_;
  std::shared_ptr<common::UniqueFd> timer_;
  std::shared_ptr<dispatch::ReadSource> timerWatch_;
  std::map<uint32_t, Port> ports_;
  std::map<uint64_t, Handshake> handshakes_;
  uint64_t nextKey_ = 0;
  bool closed_ = false;
};

}  // namespace verdanook::vzl::process
