// The moon's network path: raw Ethernet frames between the virtual
// machine's end of a Unix datagram socket pair (one frame per datagram) and
// the moon's link socket, which the network daemon serves with the router
// frame stream (network/frame_stream.h).
//
// One pump, a long-running work item on vzl's global queue, owns everything
// but the machine's end of the pair:
//
//   not connected --connect succeeds--> connected
//        ^  (at most one attempt per 250 ms)   |
//        +---- bad length, end of stream, -----+
//              read/write error, hang-up: close, drop both buffers
//
// While not connected, frames from the moon are received and dropped. At
// most 64 KiB wait for the router; later moon frames are dropped until it
// drains, and frames for a moon whose socket is full are dropped too. The
// pump reads one datagram from the moon per pass of its poll loop and looks
// at its stopping flag once per pass, so stop() returns within about one
// poll interval (100 ms) plus the work in progress.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "vm-host/zuzi_error.h"

namespace verdanook::vm_host {

class NetworkBridge {
 public:
  // Checks `path`, creates and tunes the socket pair and starts the pump.
  // Fails with "Network socket path must be absolute and fit a Unix socket"
  // or "Could not create the moon network attachment". Any thread.
  static std::expected<std::unique_ptr<NetworkBridge>, ZuziError> create(std::string path);

  // Stops the pump (waiting for it) and closes the machine's end.
  ~NetworkBridge();
  NetworkBridge(const NetworkBridge&) = delete;
  NetworkBridge& operator=(const NetworkBridge&) = delete;

  // The machine's end of the pair, for its file-handle network attachment.
  // Valid until the bridge is destroyed.
  int file_handle() const { return file_handle_.get(); }

  // Sets the stopping flag under the lock, then waits without a time limit
  // until the pump has closed its sockets and ended. Later calls return at
  // once. Any thread but the pump's.
  void stop();

 private:
  struct Shared;
  NetworkBridge(std::string path, common::UniqueFd file_handle, common::UniqueFd channel);
  void start();

  std::string path_;
  common::UniqueFd file_handle_;
  // Taken by the pump at start; it closes it when it ends.
  common::UniqueFd channel_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace verdanook::vm_host
