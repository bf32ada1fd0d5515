// The host side of a QEMU guest's virtual sockets: vz is the vhost-user
// back-end of QEMU's vhost-user-vsock-pci device.
//
// QEMU gets one end of a socketpair as `-chardev socket,fd=N` and
// `-device vhost-user-vsock-pci,chardev=...`; its guest memory must be a
// shared memfd (`-object memory-backend-memfd,share=on` as the machine's
// memory backend), which QEMU seals against shrinking by default. The
// device keeps the other end and serves it on a thread of its own:
//
//   vhost-user socket --> VhostSession (vhost_session.h): features, the
//                         guest's memory, the receive and transmit rings
//   transmit ring kick -> guest packets --> VsockMuxer (vsock_muxer.h)
//   host sockets, timer -> VsockMuxer --> receive ring --> call eventfd
//   main-queue requests (connect, listen, offer answers) via a wake-up
//                         eventfd
//
// Each connection reaches the caller as a VirtioSocketConnection holding
// one end of a new AF_UNIX stream socketpair (close-on-exec, blocking); the
// device holds the other, as the process backend does. A connect's
// connection has sourcePort = the host port (>= kFirstHostPort) and
// destinationPort = the guest's port; an offered one has sourcePort = the
// guest's port and destinationPort = the listened host port. Failures read
// "cannot connect to the guest's port P: " and the system's text:
// ECONNRESET (refused, or the rings stopped while it waited), ETIMEDOUT
// (no answer within kConnectPatience), ENODEV (the rings do not run, the
// session ended, the device stopped), EAGAIN (kMaxPendingConnects or
// kMaxConnections reached).
//
// The session ends, and with it every connection, when QEMU closes the
// socket or sends anything this device does not serve, cannot parse or
// refuses (vhost_session.h): QEMU may be in the hands of its guest. The
// thread then idles until stop(), answering connects with ENODEV. An end
// that is QEMU's fault, anything but its closing the socket, is reported
// with its reason. Nothing QEMU passes can make the thread block or spin:
// its eventfds are checked and never read, and written by a thread of
// their own (shared_eventfd.h).
//
// Threads: start(), connect(), listen(), unlisten() and stop() are called
// on the main queue; completions and offers are posted to it, and never
// run once the device is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "common/unique_fd.h"
#include "vm-host/vzl/backend.h"
#include "vm-host/vzl/dispatch.h"
#include "vm-host/vzl/error.h"
#include "vm-host/vzl/qemu/vsock_limits.h"
#include "vm-host/vzl/virtual_machine.h"

namespace verdanook::vzl::qemu {

class VsockDevice : public std::enable_shared_from_this<VsockDevice> {
 public:
  // Why the session ended by QEMU's fault; runs once, on the main queue.
  using SessionFailed = std::function<void(Error)>;

  // Serves vhost-user on `frontEnd` (our end of the socketpair QEMU gets)
  // for a guest with context id `guestCid` and `memorySize` bytes of
  // memory. Fails when the threads or their descriptors cannot be made.
  static Result<std::shared_ptr<VsockDevice>> start(common::UniqueFd frontEnd, uint64_t guestCid, uint64_t memorySize,
                                                    dispatch::MainQueue& queue, SessionFailed failed);
  // Stops, if stop() has not.
  ~VsockDevice();

  // Connects to guest `port`; the completion runs once on the main queue.
  void connect(uint32_t port, ConnectCompletion completion);
  // Offers each guest connection to host `port` to `offer` on the main
  // queue (false refuses it); replaces an earlier offer on `port`.
  void listen(uint32_t port, MachineBackend::Offer offer);
  void unlisten(uint32_t port);
  // Ends the threads and the session: every connection is closed (host
  // ends see their end) and pending connects fail. Never blocks long: the
  // device's thread waits on nothing but its epoll, and the eventfd
  // writer's stop is bounded (shared_eventfd.h).
  void stop();

  class Engine;
  // Private to start(); public for std::make_shared.
  explicit VsockDevice(dispatch::MainQueue& queue);

 private:
  friend class Engine;
  // The guest asked for `hostPort`: on the main queue.
  void offerOnMain(uint32_t hostPort, uint32_t guestPort, uint64_t token, common::UniqueFd hostEnd);

  dispatch::MainQueue& queue_;
  std::map<uint32_t, MachineBackend::Offer> offers_;
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace verdanook::vzl::qemu
