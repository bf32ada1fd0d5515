/*
 * Maps the memory regions a vhost-user front-end shares into this process and turns guest-physical
 * or front-end-user addresses into pointers inside those mappings. map() checks the counts, the
 * regions' total against a limit, each region's address arithmetic and its file's seals and
 * length, then mmaps each region and records where it landed. guestRange and userRange scan those
 * records in order. A move hands the mappings over and leaves the source empty; destruction or
 * move-assignment unmaps them.
 */
#include "vm-host/vzl/qemu/guest_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/os_error.h"

namespace verdanook::vzl::qemu {
namespace {

Error regionError(size_t index, const std::string& why) {
  return Error("guest memory region " + std::to_string(index) + ": " + why);
}

// Whether [address, address + length) lies inside [start, start + size).
bool inside(uint64_t address, uint64_t length, uint64_t start, uint64_t size) {
  // Compares offsets instead of computing address + length, which could wrap. For start 0x1000,
  // size 0x1000, address 0x1fff and length 2, address - start is 0xfff but size - length is 0xffe,
  // so the range is refused.
  return length != 0 && address >= start && length <= size && address - start <= size - length;
}

}  // namespace

Result<GuestMemory> GuestMemory::map(std::span<const MemoryRegion> regions, std::span<const common::UniqueFd> files,
                                     uint64_t limit) {
  if (regions.empty() || regions.size() > kMaxMemoryRegions)
    return std::unexpected(Error("guest memory: " + std::to_string(regions.size()) + " regions"));
  if (files.size() != regions.size())
    return std::unexpected(Error("guest memory: " + std::to_string(files.size()) + " files for " +
                                 std::to_string(regions.size()) + " regions"));
  uint64_t total = 0;
  for (const MemoryRegion& r : regions) {
    // total never exceeds limit here, so limit - total cannot underflow and no sum is formed that
    // could wrap past 2^64.
    if (r.size > limit - total)
      return std::unexpected(Error("guest memory: the regions hold more than " + std::to_string(limit) + " bytes"));
    total += r.size;
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // A failure after some regions are mapped returns early and destroys this local, whose
  // destructor unmaps them, so a failed call leaves nothing mapped.
  GuestMemory memory;
  for (size_t i = 0; i < regions.size(); ++i) {
    const MemoryRegion& r = regions[i];
    // This check also keeps r.size - 1 below from wrapping.
    if (r.size == 0) return std::unexpected(regionError(i, "empty"));
    // The last byte of each address range must fit in 64 bits. mmapOffset + size must fit for the
    // length check below. size plus up to a page of alignment slack must fit in size_t.
    if (r.guestAddress > UINT64_MAX - (r.size - 1) || r.userAddress > UINT64_MAX - (r.size - 1) ||
        r.mmapOffset > UINT64_MAX - r.size || r.size > SIZE_MAX - page) {
      return std::unexpected(regionError(i, "wraps around"));
    }
    const int fd = files[i].get();
    // This call fails for a file that does not support sealing, such as a device node.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0) return std::unexpected(regionError(i, "cannot read its seals: " + common::os_error_text(errno)));
    if ((seals & F_SEAL_SHRINK) == 0) return std::unexpected(regionError(i, "not sealed against shrinking"));
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(regionError(i, common::os_error_text(errno)));
    // mmapOffset + r.size cannot wrap here, because of the check above.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < r.mmapOffset + r.size)
      return std::unexpected(regionError(i, "its file is shorter than the region"));

    // mmap needs a page-aligned offset, so the mapping starts at the page boundary below and base
    // skips forward. Offset 0x1800 with 4096-byte pages maps from 0x1000, 0x800 bytes longer, with
    // base at start + 0x800.
    const uint64_t skip = r.mmapOffset % page;
    const size_t length = static_cast<size_t>(r.size + skip);
    void* start =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(r.mmapOffset - skip));
    if (start == MAP_FAILED) return std::unexpected(regionError(i, "cannot map: " + common::os_error_text(errno)));
    memory.mappings_.push_back(Mapping{r, static_cast<uint8_t*>(start) + skip, start, length});
  }
  return memory;
}

GuestMemory::GuestMemory(GuestMemory&& other) noexcept : mappings_(std::exchange(other.mappings_, {})) {}

GuestMemory& GuestMemory::operator=(GuestMemory&& other) noexcept {
  // Without this check, unmapAll would clear the very mappings about to be taken.
  if (this != &other) {
    unmapAll();
    mappings_ = std::exchange(other.mappings_, {});
  }
  return *this;
}

GuestMemory::~GuestMemory() { unmapAll(); }

void GuestMemory::unmapAll() {
  // Unmaps with start and length, not base, because they describe exactly what mmap returned.
  for (const Mapping& m : mappings_) ::munmap(m.start, m.length);
  mappings_.clear();
}

// The first mapping that holds the whole range wins; the offset is measured from that region's
// guest address.
uint8_t* GuestMemory::guestRange(uint64_t address, uint64_t length) const {
  for (const Mapping& m : mappings_) {
    if (inside(address, length, m.region.guestAddress, m.region.size))
      return m.base + (address - m.region.guestAddress);
  }
  return nullptr;
}

// Works like guestRange but measures from each region's user address. Both lookups share one base,
// so both views of a byte yield the same pointer.
uint8_t* GuestMemory::userRange(uint64_t address, uint64_t length) const {
  for (const Mapping& m : mappings_) {
    if (inside(address, length, m.region.userAddress, m.region.size)) return m.base + (address - m.region.userAddress);
  }
  return nullptr;
}

}  // namespace verdanook::vzl::qemu
