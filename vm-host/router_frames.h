// The link connection as the network bridge reads it: bytes arrive from
// the router in any pieces, whole frames leave for the moon. The stream's
// rules (32-bit big-endian length, then 54..1294 frame bytes) are those of
// network/frame_stream.h; this adds the bridge's handling of a bad length,
// which ends the connection and everything it had buffered.
#pragma once

#include <cstdint>
#include <span>

#include "network/frame_stream.h"

namespace verdanook::vm_host {

// One per router connection; used by the pump's thread only.
class RouterFrames {
 public:
  // Takes all of `bytes` and calls deliver(std::span<const uint8_t>) once
  // for each frame they complete, in order; a partial frame waits for the
  // next call. Returns false at the first length outside 54..1294: the
  // connection has failed, nothing after that length is delivered, and the
  // caller drops the connection and calls reset().
  template <class Deliver>
  bool take(std::span<const uint8_t> bytes, Deliver&& deliver) {
    while (!bytes.empty()) {
      const auto frame = reader_.next(bytes);
      if (!frame) return false;
      if (*frame) deliver(**frame);
    }
    return true;
  }

  // Forgets every buffered byte, for a new connection.
  void reset() { reader_ = network::FrameStreamReader(); }

 private:
  network::FrameStreamReader reader_;
};

}  // namespace verdanook::vm_host
