/*
 * Implements the device side of the split virtqueue declared in the header, plus helpers that copy
 * data over a popped chain. setSize and setAddresses record the layout. start resolves the three
 * areas to host pointers through GuestMemory::userRange and checks them. After that, pop copies
 * each descriptor once and validates it, push fills the used ring, and takeCall and takeError hand
 * out eventfds for the caller to write. Every validation failure goes through breakQueue, which
 * sets failed_, so pop, push and takeCall do nothing until stop and start run again. gather,
 * scatter and writableIovecs share one walk over a chain's segments, counting the offset across
 * segment boundaries.
 */
#include "vm-host/vzl/qemu/virtqueue.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "common/byte_order.h"

namespace verdanook::vzl::qemu {
namespace {

// ringIndex loads and stores the le16 idx field as a native uint16_t, which matches the ring's
// byte order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the ring indexes are read as native u16");

// The guest may change its memory between two reads of the same byte, so
// each field is fetched exactly once, through volatile, into a copy.
void readOnce(const uint8_t* from, uint8_t* to, size_t size) {
  // Reading through a volatile pointer keeps the compiler from reading guest memory again later in
  // place of the copy, so the bytes that are checked are the bytes that are used.
  const volatile uint8_t* v = from;
  for (size_t i = 0; i < size; ++i) to[i] = v[i];
}

uint16_t readLe16Once(const uint8_t* p) {
  uint8_t b[2];
  readOnce(p, b, sizeof b);
  return common::load_le16(b);
}

// idx sits at byte 2 of both ring headers, after flags. start requires each ring to be at least
// 2-byte aligned, which std::atomic_ref<uint16_t> needs.
std::atomic_ref<uint16_t> ringIndex(uint8_t* ring) {
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ring + 2));
}

bool aligned(const uint8_t* p, size_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

}  // namespace

bool Virtqueue::setSize(uint32_t size) {
  // A power of two lets pop and push find a slot with index & (size - 1), and the 32768 limit
  // keeps the value within uint16_t. For example, 256 is accepted while 100 and 65536 are refused.
  if (size == 0 || size > kMaxQueueSize || !std::has_single_bit(size)) return false;
  size_ = static_cast<uint16_t>(size);
  return true;
}

void Virtqueue::setAddresses(RingAddresses addresses) {
  addresses_ = addresses;
  addressesSet_ = true;
}

Result<void> Virtqueue::start(const GuestMemory& memory) {
  // Clearing both flags first means any early return leaves the queue stopped. When remap's
  // restart fails, breakQueue then sets failed_ on a queue that is no longer started, and
  // takeError still reports it because it checks only errorOwed_.
  running_ = false;
  failed_ = false;
  if (size_ == 0 || !addressesSet_) return std::unexpected(Error("the ring's size or addresses are not set"));
  // Sizes are computed in 64 bits; with size 256 the areas span 4096, 4 + 512 = 516 and 4 + 2048 =
  // 2052 bytes.
  descriptors_ = memory.userRange(addresses_.descriptors, uint64_t{size_} * kDescriptorSize);
  available_ = memory.userRange(addresses_.available, kRingHeaderSize + uint64_t{size_} * 2);
  used_ = memory.userRange(addresses_.used, kRingHeaderSize + uint64_t{size_} * kUsedElementSize);
  if (!descriptors_ || !available_ || !used_) return std::unexpected(Error("the ring lies outside guest memory"));
  if (!aligned(descriptors_, 16) || !aligned(available_, 2) || !aligned(used_, 4))
    return std::unexpected(Error("the ring is misaligned"));
  memory_ = &memory;
  // The used index continues from what guest memory holds rather than from zero; it is only ever
  // masked before it is used as a slot.
  nextUsed_ = ringIndex(used_).load(std::memory_order_acquire);
  // A call owed from before the restart is dropped.
  pushed_ = false;
  running_ = true;
  return {};
}

void Virtqueue::remap(const GuestMemory& memory) {
  // A stopped or broken queue has no areas to re-resolve and is left alone.
  if (!running_ || failed_) return;
  if (!start(memory)) breakQueue();
}

uint16_t Virtqueue::stop() {
  running_ = false;
  failed_ = false;
  errorOwed_ = false;  // nobody waits on a stopped ring
  memory_ = nullptr;
  descriptors_ = available_ = used_ = nullptr;
  // nextAvail_ is not cleared, so a later start without setNextAvailable resumes from the same
  // index.
  return nextAvail_;
}

// Assigning a default-constructed queue also drops the references to the call and error eventfds.
void Virtqueue::reset() { *this = Virtqueue(); }

Virtqueue::Pop Virtqueue::breakQueue() {
  failed_ = true;
  // pop and remap both return early on a failed queue, so one start owes at most one error.
  errorOwed_ = true;
  return Pop::broken;
}

Virtqueue::Pop Virtqueue::pop(Chain& chain) {
  if (!running_ || failed_) return Pop::empty;
  // Acquire ordering makes the ring entries and descriptors that the driver wrote before advancing
  // idx visible to the reads below.
  const uint16_t availIdx = ringIndex(available_).load(std::memory_order_acquire);
  // The 16-bit difference absorbs wrap-around: availIdx 2 against nextAvail_ 65534 gives 4
  // pending.
  const uint16_t pending = static_cast<uint16_t>(availIdx - nextAvail_);
  if (pending == 0) return Pop::empty;
  if (pending > size_) return breakQueue();
  const uint16_t mask = static_cast<uint16_t>(size_ - 1);
  const uint16_t head =
      readLe16Once(available_ + kRingHeaderSize + 2 * size_t{static_cast<uint16_t>(nextAvail_ & mask)});
  if (head >= size_) return breakQueue();

  chain.head = head;
  chain.readable.clear();
  chain.writable.clear();
  chain.readableBytes = chain.writableBytes = 0;
  uint16_t index = head;
  bool writing = false;
  // count is the number of descriptors visited so far, so a chain that uses every descriptor once,
  // size_ links in all, still completes.
  for (uint32_t count = 0;; ++count) {
    if (count == size_) return breakQueue();  // more links than descriptors: a loop
    uint8_t d[kDescriptorSize];
    readOnce(descriptors_ + size_t{index} * kDescriptorSize, d, sizeof d);
    const uint64_t address = common::load_le64(d);
    const uint32_t length = common::load_le32(d + 8);
    const uint16_t flags = common::load_le16(d + 12);
    const uint16_t next = common::load_le16(d + 14);
    if (flags & kDescriptorIndirect) return breakQueue();
    const bool writable = flags & kDescriptorWrite;
    // A writable descriptor may follow readable ones, but never the reverse, so readable segments
    // always come before writable ones.
    if (!writable && writing) return breakQueue();
    writing = writable;
    // A zero-length descriptor is still followed for its link but adds no segment.
    if (length != 0) {
      uint8_t* data = memory_->guestRange(address, length);
      // On any break the chain's vectors may keep the segments gathered so far, and nextAvail_ is
      // not advanced.
      if (!data) return breakQueue();
      if (writable) {
        chain.writable.push_back({data, length});
        chain.writableBytes += length;
      } else {
        chain.readable.push_back({data, length});
        chain.readableBytes += length;
      }
    }
    if ((flags & kDescriptorNext) == 0) break;
    if (next >= size_) return breakQueue();
    index = next;
  }
  // nextAvail_ advances only once the whole chain has passed, so undoPop, which just decrements
  // it, hands back exactly this chain.
  ++nextAvail_;
  return Pop::chain;
}

void Virtqueue::push(uint16_t head, uint32_t written) {
  if (!running_ || failed_) return;
  // With size 256, a nextUsed_ of 257 writes slot 1, at bytes 12 to 19 of the used ring.
  uint8_t* element = used_ + kRingHeaderSize + kUsedElementSize * (nextUsed_ & (size_ - 1u));
  common::store_le32(element, head);
  common::store_le32(element + 4, written);
  ++nextUsed_;
  // Release ordering makes the element written above visible before the new index.
  ringIndex(used_).store(nextUsed_, std::memory_order_release);
  pushed_ = true;
}

SharedEventfd Virtqueue::takeCall() {
  // pushed_ is cleared even when NO_INTERRUPT suppresses the call, so that call is dropped rather
  // than deferred to a later take.
  if (!pushed_ || !running_ || failed_) return nullptr;
  pushed_ = false;
  // The used index must be visible before the driver's flags are read, or
  // a driver that just re-enabled interrupts could miss this one.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // flags is the available ring's first field.
  if (readLe16Once(available_) & kAvailNoInterrupt) return nullptr;
  return call_;
}

SharedEventfd Virtqueue::takeError() {
  if (!errorOwed_) return nullptr;
  errorOwed_ = false;
  return error_;
}

namespace {

// Calls piece(address, size, done) for each piece of `segments` from byte
// `offset` on, `limit` bytes at most; returns the bytes covered.
template <class Piece>
size_t walk(const std::vector<Segment>& segments, uint64_t offset, uint64_t limit, Piece piece) {
  size_t done = 0;
  for (const Segment& s : segments) {
    if (done == limit) break;
    // Whole segments that lie before offset are skipped, and offset shrinks by each one's size.
    if (offset >= s.size) {
      offset -= s.size;
      continue;
    }
    // With segments of 3 and 4 bytes, offset 1 and limit 16, this yields 2 bytes from the first
    // segment, then 4 from the second, 6 in all.
    const size_t n = std::min<uint64_t>(s.size - offset, limit - done);
    piece(s.data + offset, n, done);
    done += n;
    offset = 0;
  }
  return done;
}

}  // namespace

size_t gather(const Chain& chain, uint64_t offset, std::span<uint8_t> out) {
  return walk(chain.readable, offset, out.size(),
              [&](const uint8_t* from, size_t n, size_t done) { std::memcpy(out.data() + done, from, n); });
}

size_t scatter(const Chain& chain, uint64_t offset, std::span<const uint8_t> in) {
  return walk(chain.writable, offset, in.size(),
              [&](uint8_t* to, size_t n, size_t done) { std::memcpy(to, in.data() + done, n); });
}

// No bytes move here; the iovecs point straight into the guest memory the chain's segments map.
void writableIovecs(const Chain& chain, uint64_t offset, uint64_t limit, std::vector<iovec>& out) {
  out.clear();
  walk(chain.writable, offset, limit, [&](uint8_t* to, size_t n, size_t) { out.push_back({to, n}); });
}

}  // namespace verdanook::vzl::qemu
