/*
 * Holds copies of plaintext packets in a FIFO deque bounded by capacity_. push wipes and evicts
 * the front when the queue is full, pop moves the oldest packet out to the caller, and clear wipes
 * every packet before emptying.
 */
#include "network/wireguard/packet_queue.h"

#include "network/wireguard/crypto.h"

namespace verdanook::network::wireguard {

bool PacketQueue::push(std::span<const uint8_t> packet) {
  bool dropped = false;
  // With capacity 3 and three packets queued, a fourth push wipes and drops the first, then
  // returns true.
  if (packets_.size() >= capacity_) {
    wipe(packets_.front());
    packets_.pop_front();
    dropped = true;
  }
  packets_.emplace_back(packet.begin(), packet.end());
  return dropped;
}

std::optional<std::vector<uint8_t>> PacketQueue::pop() {
  if (packets_.empty()) return std::nullopt;
  std::vector<uint8_t> p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

void PacketQueue::clear() {
  for (auto& p : packets_) wipe(p);
  packets_.clear();
}

}  // namespace verdanook::network::wireguard
