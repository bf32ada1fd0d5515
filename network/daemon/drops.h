// What the daemon let go of, counted by where and why: frames and datagrams
// are dropped without a word (that is the protocol), and these counts are
// how a person or a test finds out where they went.
//
// Each link listener keeps the counts of the frames its moon sent (whatever
// stage lost them), the relay listener those of what the relay client sent,
// and the daemon those of the datagrams from other planets and of its own
// sends. An increment is one relaxed atomic add on the path that drops, and
// nothing on the path that delivers.
//
// The daemon prints them only when asked for (kDropReportVariable, run.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace verdanook::network::daemon {

enum class Drop : uint8_t {
  Share,         // its connection had its share of the event channel waiting
  Events,        // the event channel refused it although the share had room
  Unrouted,      // no router, or it came through a listener since replaced
  Refused,       // the router refused it (invalid, policy, no tunnel took it)
  Unreachable,   // its destination moon is not connected here
  QueueFull,     // the destination's writer queue had no room for it
  QueueClosed,   // the destination connection had ended
  Oversize,      // a UDP datagram longer than any WireGuard datagram
  Unsent,        // the system did not take a UDP datagram
};
inline constexpr size_t kDropReasons = 9;

// The reason's name in a report: "share", "queue-full", ...
std::string_view drop_name(Drop why);

class DropCounts {
 public:
  void add(Drop why) { counts_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t operator[](Drop why) const { return counts_[static_cast<size_t>(why)].load(std::memory_order_relaxed); }
  uint64_t total() const;
  // The non-zero counts as "name count" pairs joined by ", ", in the order
  // of Drop; empty when nothing was dropped.
  std::string text() const;

 private:
  std::array<std::atomic<uint64_t>, kDropReasons> counts_{};
};

}  // namespace verdanook::network::daemon
