// Packets waiting for a session while a handshake runs. Bounded: when full,
// the oldest packet is dropped to make room, so a moon that keeps sending to
// an unreachable planet costs at most kMaxQueuedPackets packets of memory.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "network/wireguard/messages.h"

namespace verdanook::network::wireguard {

class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity = kMaxQueuedPackets) : capacity_(capacity) {}

  // Appends a copy; true when an older packet was dropped for it.
  bool push(std::span<const uint8_t> packet);
  // The oldest packet, removed.
  std::optional<std::vector<uint8_t>> pop();
  void clear() { packets_.clear(); }
  size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }

 private:
  size_t capacity_;
  std::deque<std::vector<uint8_t>> packets_;
};

}  // namespace verdanook::network::wireguard
