// The split-virtqueue walker over a guest memory image the fuzzer writes:
// whatever the rings hold, every chain it returns lies inside the guest's
// memory and has no more links than the table has descriptors, its
// readable and writable parts stay inside the chain, and a broken ring
// gives nothing more.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vm-host/vzl/qemu/guest_memory.h"
#include "vm-host/vzl/qemu/virtqueue.h"

namespace {

using namespace verdanook::vzl::qemu;

constexpr uint64_t kGuestBase = 0x10000;
constexpr uint64_t kUserBase = 0x7f0000000000;
constexpr size_t kImageSize = 64 * 1024;

struct Image {
  uint8_t* bytes = nullptr;  // our own view of the memfd
  uint8_t* guest = nullptr;  // the device's view, through GuestMemory
  GuestMemory memory;
};

Image* makeImage() {
  auto* image = new Image;
  verdanook::common::UniqueFd fd(::memfd_create("guest", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || ::ftruncate(fd.get(), kImageSize) != 0 || ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
    std::abort();
  void* m = ::mmap(nullptr, kImageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (m == MAP_FAILED) std::abort();
  image->bytes = static_cast<uint8_t*>(m);
  std::vector<verdanook::common::UniqueFd> files;
  files.push_back(std::move(fd));
  const MemoryRegion region{kGuestBase, kImageSize, kUserBase, 0};
  auto memory = GuestMemory::map(std::span(&region, 1), files, kImageSize);
  if (!memory) std::abort();
  image->memory = std::move(*memory);
  image->guest = image->memory.guestRange(kGuestBase, kImageSize);
  return image;
}

bool inside(const Image& image, const Segment& s) {
  return s.data >= image.guest && s.size <= kImageSize &&
         s.data - image.guest <= static_cast<ptrdiff_t>(kImageSize - s.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Image* image = makeImage();
  if (size < 4) return 0;
  // The first bytes choose the ring's size and where its three areas lie
  // (in 16-byte steps, so misplaced rings are tried too); the rest is the
  // memory image.
  const uint32_t queueSize = 1u << (data[0] % 9);
  const uint64_t descriptors = kUserBase + uint64_t{data[1]} * 16;
  const uint64_t available = kUserBase + 0x2000 + uint64_t{data[2]} * 2;
  const uint64_t used = kUserBase + 0x4000 + uint64_t{data[3]} * 4;
  std::memset(image->bytes, 0, kImageSize);
  std::memcpy(image->bytes, data + 4, std::min(size - 4, kImageSize));

  Virtqueue queue;
  if (!queue.setSize(queueSize)) std::abort();
  queue.setAddresses({descriptors, used, available});
  if (!queue.start(image->memory)) return 0;
  Chain chain;
  std::vector<uint8_t> scratch(256);
  for (uint32_t round = 0; round < 2 * queueSize + 2; ++round) {
    const auto popped = queue.pop(chain);
    if (popped == Virtqueue::Pop::empty) break;
    if (popped == Virtqueue::Pop::broken) {
      if (!queue.failed() || queue.pop(chain) != Virtqueue::Pop::empty) std::abort();
      break;
    }
    if (chain.head >= queueSize || chain.readable.size() + chain.writable.size() > queueSize) std::abort();
    uint64_t readable = 0, writable = 0;
    for (const Segment& s : chain.readable) {
      if (!inside(*image, s)) std::abort();
      readable += s.size;
    }
    for (const Segment& s : chain.writable) {
      if (!inside(*image, s)) std::abort();
      writable += s.size;
    }
    if (readable != chain.readableBytes || writable != chain.writableBytes) std::abort();
    const size_t got = gather(chain, round, scratch);
    const size_t put = scatter(chain, round, scratch);
    if (got > scratch.size() || put > scratch.size()) std::abort();
    // Every other chain is put back and taken again; the rest are used.
    if (round % 2 == 0) {
      queue.undoPop();
    } else {
      queue.push(chain.head, static_cast<uint32_t>(put));
    }
  }
  queue.takeCall();
  queue.takeError();
  return 0;
}
