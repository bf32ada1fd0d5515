// The process's limit on open files, and how many are free under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace verdanook::common {

// Raises the soft limit on open files to the hard limit, once per process;
// a failure leaves the limit as it was. Thread-safe.
void raise_descriptor_limit();

// The descriptors this process has open, as /proc/self/fd lists them (the
// listing's own left out). Nothing when they cannot be counted, which
// includes having no descriptor left for the listing. Costs time in
// proportion to their number. Thread-safe.
std::optional<uint64_t> open_descriptors();

// How many more descriptors this process may open under its soft limit
// (UINT64_MAX when it has none); nothing when the open ones cannot be
// counted. Thread-safe.
std::optional<uint64_t> free_descriptors();

// Keeps `reserve` descriptors free for the rest of the process while
// something a peer drives opens its own: take(n) says whether n more may
// be opened now. A count of the open ones is made only when what the last
// one found free may be used up, and, after a count found too few, not
// again within `interval`: a peer that keeps asking while they are short
// costs no listing each time. What the rest of the process opens or closes
// meanwhile shows at the next count. One thread.
class DescriptorReserve {
 public:
  using Clock = std::chrono::steady_clock;
  DescriptorReserve(uint64_t reserve, Clock::duration interval) : reserve_(reserve), interval_(interval) {}

  // Whether `n` more may be opened; if so, they are counted as taken.
  bool take(uint64_t n, Clock::time_point now);

 private:
  uint64_t reserve_;
  Clock::duration interval_;
  uint64_t spare_ = 0;  // free beyond the reserve at the last count, less what was taken since
  std::optional<Clock::time_point> shortAt_;  // when the last count found too few
};

}  // namespace verdanook::common
