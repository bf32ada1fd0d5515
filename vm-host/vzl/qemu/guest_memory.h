// The guest's memory as the vhost-user front-end (QEMU) shares it: up to
// eight regions, each a range of one file QEMU passes with SET_MEM_TABLE,
// known by two addresses: where the guest sees it (guest-physical, used in
// descriptors) and where QEMU has it mapped (QEMU-user, used for the rings).
//
//   region description (32 bytes, native order)
//   +---------------+------------+--------------+-------------+
//   | guest address | size       | user address | mmap offset |
//   | u64           | u64        | u64          | u64         |
//   +---------------+------------+--------------+-------------+
//
// A region is mapped shared, read-write, from its file at `mmap offset`.
// The file must be a memfd sealed against shrinking and at least
// `mmap offset + size` long: a file that shrank under a mapping would turn
// our next access into SIGBUS, so a file that could is refused.
//
// Every lookup is overflow-safe and answers only for a range wholly inside
// one region; the guest may write the memory at any time, so callers copy
// what they read before they check it.
//
// Not thread-safe; the vsock device's thread owns it. The mappings end with
// the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/unique_fd.h"
#include "vm-host/vzl/error.h"

namespace verdanook::vzl::qemu {

inline constexpr size_t kMaxMemoryRegions = 8;

struct MemoryRegion {
  uint64_t guestAddress = 0;
  uint64_t size = 0;
  uint64_t userAddress = 0;
  uint64_t mmapOffset = 0;
};

class GuestMemory {
 public:
  // Maps each region from the file at the same position in `files`. Fails,
  // mapping nothing, when the counts differ or there are none or too many,
  // a region is empty or wraps an address space, the regions hold more than
  // `limit` bytes in all, or a file is not sealed against shrinking or is
  // too short.
  static Result<GuestMemory> map(std::span<const MemoryRegion> regions, std::span<const common::UniqueFd> files,
                                 uint64_t limit);

  GuestMemory() = default;
  GuestMemory(GuestMemory&& other) noexcept;
  GuestMemory& operator=(GuestMemory&& other) noexcept;
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;
  ~GuestMemory();

  // Our address of the `length` bytes at guest-physical `address`, or
  // nullptr when they are not all inside one region; an empty range is
  // never inside.
  uint8_t* guestRange(uint64_t address, uint64_t length) const;
  // The same for an address in QEMU's own address space.
  uint8_t* userRange(uint64_t address, uint64_t length) const;

  bool empty() const { return mappings_.empty(); }

 private:
  struct Mapping {
    MemoryRegion region;
    uint8_t* base = nullptr;  // where region.guestAddress is mapped
    void* start = nullptr;    // the mapping itself (page-aligned)
    size_t length = 0;
  };
  void unmapAll();

  std::vector<Mapping> mappings_;
};

}  // namespace verdanook::vzl::qemu
