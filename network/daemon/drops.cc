/*
 * Names each drop reason, and sums or renders a DropCounts through relaxed loads, so a report
 * taken while others still add may mix counts from different moments.
 */
#include "network/daemon/drops.h"

namespace verdanook::network::daemon {

std::string_view drop_name(Drop why) {
  switch (why) {
    case Drop::Share: return "share";
    case Drop::Events: return "events";
    case Drop::Unrouted: return "unrouted";
    case Drop::Refused: return "refused";
    case Drop::Unreachable: return "unreachable";
    case Drop::QueueFull: return "queue-full";
    case Drop::QueueClosed: return "queue-closed";
    case Drop::Oversize: return "oversize";
    case Drop::Unsent: return "unsent";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

uint64_t DropCounts::total() const {
  uint64_t sum = 0;
  for (const auto& c : counts_) sum += c.load(std::memory_order_relaxed);
  return sum;
}

std::string DropCounts::text() const {
  std::string out;
  for (size_t i = 0; i < kDropReasons; ++i) {
    const uint64_t n = counts_[i].load(std::memory_order_relaxed);
    // Zero counts are skipped, so Share 2 and QueueFull 1 give "share 2, queue-full 1".
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += drop_name(static_cast<Drop>(i));
    out += ' ';
    out += std::to_string(n);
  }
  return out;
}

}  // namespace verdanook::network::daemon
