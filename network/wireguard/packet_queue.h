// Packets waiting for a session while a handshake runs. Bounded: when full,
// the oldest packet is dropped to make room, so a moon that keeps sending to
// an unreachable planet costs at most kMaxQueuedPackets packets of memory.
// The packets are plaintext: each is wiped when it is dropped or the queue
// cleared or destroyed, and whoever pops one wipes it after use.
// Not thread-safe; not copyable.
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
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;
  ~PacketQueue() { clear(); }

  // Appends a copy; true when an older packet was dropped for it.
  bool push(std::span<const uint8_t> packet);
  // The oldest packet, removed; the caller wipes it after use.
  std::optional<std::vector<uint8_t>> pop();
  void clear();
  size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }

 private:
  size_t capacity_;
  std::deque<std::vector<uint8_t>> packets_;
};

}  // namespace verdanook::network::wireguard
