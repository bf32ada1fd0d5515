// The moon's network card: moves Ethernet frames between its TAP device
// (eth0 inside the moon) and the machine's network attachment, a datagram
// socket, one frame per datagram in both directions.
//
// Like a card, it drops a frame that the other side has no room for rather
// than wait. One thread; stop() (or the destructor) ends and joins it.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <thread>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::vzl::process {

class FramePump {
 public:
  // Takes the TAP descriptor; borrows `attachment`, which its owner keeps
  // open for as long as the pump runs.
  static std::expected<std::unique_ptr<FramePump>, common::IoError> start(common::UniqueFd tap, int attachment);
  ~FramePump();
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  // Ends the pump and waits for its thread. Any thread but the pump's.
  void stop();

  // The largest frame carried: a TAP device without offloads hands out at
  // most MTU + header bytes, far below this.
  static constexpr size_t kMaxFrame = 65536;

  FramePump(common::UniqueFd tap, int attachment, common::UniqueFd wake);

 private:
  void run();

  common::UniqueFd tap_;
  int attachment_;
  common::UniqueFd wake_;  // eventfd that ends the poll
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace verdanook::vzl::process
