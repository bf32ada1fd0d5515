// A split virtqueue, device side, over guest memory shared by vhost-user.
//
// Three areas, all little-endian, that the driver (the guest) sets up:
//
//   descriptor table: `size` entries of 16 bytes, 16-byte aligned
//   +-----------+---------+-----------+----------+
//   | addr le64 | len le32| flags le16| next le16|   guest-physical buffer
//   +-----------+---------+-----------+----------+
//     flags: 1 NEXT (chained through `next`), 2 WRITE (device writes),
//            4 INDIRECT (never offered, so refused)
//
//   available ring (driver -> device), 2-byte aligned
//   | flags le16 | idx le16 | ring[size] le16 (chain heads) |
//     flags: 1 NO_INTERRUPT (the driver wants no call for now)
//
//   used ring (device -> driver), 4-byte aligned
//   | flags le16 | idx le16 | ring[size] { id le32, len le32 } |
//
// The driver adds chain heads to the available ring and advances its idx;
// the device takes them in order (its own next-available index), and hands
// each back through the used ring with the number of bytes it wrote,
// publishing used.idx with release ordering after the data and the entry.
// Both indexes run freely and wrap at 2^16; `size` is a power of two.
//
// The guest is hostile. Every field it writes is read once into a copy
// that is then checked: an index against the table, a buffer against the
// memory table, the chain's length against the table's size (a longer
// chain loops). A readable descriptor after a writable one, an indirect
// one, a head or a next index out of range, a buffer outside the guest's
// regions, or an available index more than `size` ahead of ours breaks
// the queue: it is marked failed and never read again (no spin, no
// guessing) until vhost-user sets it up anew.
//
// Not thread-safe; the vsock device's thread owns it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vm-host/vzl/error.h"
#include "vm-host/vzl/qemu/guest_memory.h"
#include "vm-host/vzl/qemu/shared_eventfd.h"

namespace verdanook::vzl::qemu {

inline constexpr uint32_t kMaxQueueSize = 32768;

inline constexpr size_t kDescriptorSize = 16;
inline constexpr uint16_t kDescriptorNext = 1;
inline constexpr uint16_t kDescriptorWrite = 2;
inline constexpr uint16_t kDescriptorIndirect = 4;
inline constexpr uint16_t kAvailNoInterrupt = 1;
inline constexpr size_t kRingHeaderSize = 4;  // flags, idx
inline constexpr size_t kUsedElementSize = 8;

// The three areas' addresses in QEMU's address space, as SET_VRING_ADDR
// gives them.
struct RingAddresses {
  uint64_t descriptors = 0;
  uint64_t used = 0;
  uint64_t available = 0;
};

// A piece of a buffer: our mapping of guest memory.
struct Segment {
  uint8_t* data = nullptr;
  uint32_t size = 0;
};

// One descriptor chain taken from the available ring.
struct Chain {
  uint16_t head = 0;
  std::vector<Segment> readable;  // the device reads these, in order
  std::vector<Segment> writable;  // then writes these, in order
  uint64_t readableBytes = 0;
  uint64_t writableBytes = 0;
};

class Virtqueue {
 public:
  // Set-up while stopped. A size that is not a power of two up to
  // kMaxQueueSize is refused (false).
  bool setSize(uint32_t size);
  void setAddresses(RingAddresses addresses);
  void setNextAvailable(uint16_t index) { nextAvail_ = index; }
  // The call eventfd (to write when used buffers are there) and the error
  // eventfd (to write when the queue breaks); either may be absent. The
  // queue never writes them itself: takeCall() and takeError() say when.
  void setCall(SharedEventfd fd) { call_ = std::move(fd); }
  void setError(SharedEventfd fd) { error_ = std::move(fd); }

  // Starts taking chains: the areas must lie inside `memory` (which must
  // outlive the running queue) with their alignment; the used index is
  // read from guest memory.
  Result<void> start(const GuestMemory& memory);
  // Follows a replaced memory table; a running queue whose areas are no
  // longer inside breaks.
  void remap(const GuestMemory& memory);
  // Stops the queue (a broken one too); returns the next available index
  // to process.
  uint16_t stop();
  // Forgets everything set up, fds included.
  void reset();

  // Started (and not stopped since), whether or not it broke meanwhile.
  bool started() const { return running_; }
  bool running() const { return running_ && !failed_; }
  bool failed() const { return failed_; }
  uint16_t size() const { return size_; }

  enum class Pop { chain, empty, broken };
  // Takes the next chain into `chain` (its vectors are reused).
  Pop pop(Chain& chain);
  // Puts back the chain pop() just returned, unused.
  void undoPop() { --nextAvail_; }
  // Returns chain `head` to the driver with `written` bytes written.
  void push(uint16_t head, uint32_t written);
  // The call eventfd to write, when anything was pushed since the last
  // take and the driver has not asked for quiet; else nothing.
  SharedEventfd takeCall();
  // The error eventfd to write, once after the queue broke; else nothing.
  SharedEventfd takeError();

 private:
  Pop breakQueue();

  RingAddresses addresses_;
  bool addressesSet_ = false;
  uint16_t size_ = 0;
  uint16_t nextAvail_ = 0;
  uint16_t nextUsed_ = 0;
  bool running_ = false;
  bool failed_ = false;
  bool pushed_ = false;
  bool errorOwed_ = false;
  const GuestMemory* memory_ = nullptr;
  uint8_t* descriptors_ = nullptr;
  uint8_t* available_ = nullptr;
  uint8_t* used_ = nullptr;
  SharedEventfd call_;
  SharedEventfd error_;
};

// Copies readable bytes of `chain` from `offset` into `out`; returns how
// many (fewer when the readable part ends first).
size_t gather(const Chain& chain, uint64_t offset, std::span<uint8_t> out);
// Copies `in` into the writable part of `chain` from `offset`; returns how
// many bytes fitted.
size_t scatter(const Chain& chain, uint64_t offset, std::span<const uint8_t> in);
// The writable part of `chain` from `offset`, at most `limit` bytes, as
// iovecs for one readv; `out` is replaced.
void writableIovecs(const Chain& chain, uint64_t offset, uint64_t limit, std::vector<iovec>& out);

}  // namespace verdanook::vzl::qemu
