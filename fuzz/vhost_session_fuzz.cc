// The vsock device's vhost-user side as a QEMU in its guest's hands would
// drive it: sequences of messages, whole or in pieces, with descriptors of
// every kind (eventfds, semaphore eventfds, pipes, memfds small, unsealed
// and vast, sockets, timerfds), read by a VhostMessageReader from a real
// socket and handled by one VhostSession; QEMU's own start of the rings
// among them, and the guest posting chains or writing its memory, with the
// rings walked, in between. Whatever comes:
//   - a kick, call or error descriptor is taken only when it is an eventfd
//     (not in semaphore mode, where the kernel shows that);
//   - a memory table is taken only when it holds at most the moon's memory
//     and the margin;
//   - a message read holds at most the bounds of the reader;
//   - nothing blocks, and once the session and the reader are gone every
//     descriptor they received is closed.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/unique_fd.h"
#include "vm-host/vzl/qemu/vhost_session.h"
#include "vm-host/vzl/qemu/vhost_user.h"
#include "vm-host/vzl/qemu/vsock_limits.h"

namespace {

using namespace verdanook::vzl::qemu;
using verdanook::common::UniqueFd;

constexpr uint64_t kCid = 3;
constexpr uint64_t kGuestBase = 0x40000000;
constexpr uint64_t kUserBase = 0x7f5500000000;
constexpr uint64_t kImageSize = 256 * 1024;  // the moon's memory
constexpr uint64_t kLimit = kImageSize + kSharedMemoryMargin;
constexpr uint64_t kVastSize = uint64_t{1} << 40;  // sparse: costs nothing until mapped
constexpr uint64_t kPage = 4096;
// Where start() lays the rings: descriptors, then the used and available
// rings a page apart, per ring.
constexpr size_t kRingAreas[] = {0x0000, 0x3000};
constexpr size_t kUsedOffset = 0x1000;
constexpr size_t kAvailOffset = 0x2000;
constexpr size_t kRingsEnd = 0x6000;
constexpr int kMaxSteps = 64;

enum Kind : uint8_t {
  kEventfd,
  kSemaphore,
  kPipeRead,   // its writer closed: always readable, at its end
  kPipeWrite,  // its reader closed: a write would raise SIGPIPE
  kGuestMemory,
  kUnsealedMemfd,
  kVastMemfd,
  kSocket,
  kTimer,
  kKinds
};

// One descriptor of each kind, made once; each message carries new copies
// of them, as SCM_RIGHTS makes.
struct Pool {
  std::array<UniqueFd, kKinds> fds;
  uint8_t* image = nullptr;  // the guest's memory, as the guest writes it
  bool semaphoresShown = false;
  UniqueFd socketPeer;

  Pool() {
    fds[kEventfd] = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    fds[kSemaphore] = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    fds[kPipeRead] = UniqueFd(p[0]);
    ::close(p[1]);
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    ::close(p[0]);
    fds[kPipeWrite] = UniqueFd(p[1]);
    fds[kGuestMemory] = memfd(kImageSize, true);
    fds[kUnsealedMemfd] = memfd(kImageSize, false);
    fds[kVastMemfd] = memfd(kVastSize, true);
    int s[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s) != 0) std::abort();
    fds[kSocket] = UniqueFd(s[0]);
    socketPeer = UniqueFd(s[1]);
    fds[kTimer] = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    const itimerspec every{{0, 1000}, {0, 1000}};
    if (::timerfd_settime(fds[kTimer].get(), 0, &every, nullptr) != 0) std::abort();
    for (const UniqueFd& fd : fds) {
      if (!fd) std::abort();
    }
    void* m = ::mmap(nullptr, kImageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[kGuestMemory].get(), 0);
    if (m == MAP_FAILED) std::abort();
    image = static_cast<uint8_t*>(m);
    char info[256] = {};
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fds[kSemaphore].get());
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file && ::read(file.get(), info, sizeof info - 1) > 0)
      semaphoresShown = std::strstr(info, "eventfd-semaphore:");
  }

  static UniqueFd memfd(uint64_t size, bool sealed) {
    UniqueFd fd(::memfd_create("guest", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) std::abort();
    if (sealed && ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) std::abort();
    return fd;
  }

  // Whether the session may take `kind` as a kick, call or error.
  bool eventfd(Kind kind) const { return kind == kEventfd || (kind == kSemaphore && !semaphoresShown); }
};

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The requests, served or not, the fuzzer picks from.
constexpr uint32_t kRequests[] = {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 24, 25, 99};

struct Sent {
  uint32_t request = 0;
  std::vector<uint8_t> payload;
  std::vector<Kind> kinds;
};

class Run {
 public:
  Run(Pool& pool, FuzzedDataProvider& in) : pool_(pool), in_(in) {
    int s[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s) != 0) std::abort();
    front_ = UniqueFd(s[0]);
    back_ = UniqueFd(s[1]);
    std::memset(pool_.image, 0, kRingsEnd);  // each run from the same rings
  }

  // One step; false once the session has ended.
  bool step() {
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
      case 1: return message();
      case 2: return raw();
      case 3: return start();
      default: guest(); return true;
    }
  }

 private:
  Kind kind() { return static_cast<Kind>(in_.ConsumeIntegralInRange<int>(0, kKinds - 1)); }

  // An address inside the guest's memory, QEMU's view or the guest's.
  uint64_t inside(uint64_t base) { return base + in_.ConsumeIntegralInRange<uint64_t>(0, kImageSize / 16) * 16; }

  uint64_t regionSize() {
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: return kImageSize;
      case 1: return kLimit;
      case 2: return kLimit + kPage;
      case 3: return kVastSize / 2;
      default: return in_.ConsumeIntegral<uint64_t>();
    }
  }

  // What QEMU sends when the guest's driver starts the device, with the
  // rings' sizes and descriptors of the fuzzer's choice.
  bool start() {
    auto u64 = [](uint64_t v) { return encodeVhostU64(v); };
    if (!send(kVhostVersion, 2, u64(kOfferedFeatures)) ||
        !send(kVhostVersion, 5, hostileMemoryTable(), {in_.ConsumeIntegralInRange<int>(0, 7) ? kGuestMemory : kind()}))
      return false;
    for (uint32_t q = 0; q < kVsockQueueCount; ++q) {
      const uint32_t size = 1u << in_.ConsumeIntegralInRange<int>(0, 6);
      ringSizes_[q] = static_cast<uint16_t>(size);
      std::vector<uint8_t> address(kVhostVringAddressSize);
      verdanook::common::store_le32(address.data(), q);
      verdanook::common::store_le64(address.data() + 8, kUserBase + kRingAreas[q]);
      verdanook::common::store_le64(address.data() + 16, kUserBase + kRingAreas[q] + kUsedOffset);
      verdanook::common::store_le64(address.data() + 24, kUserBase + kRingAreas[q] + kAvailOffset);
      auto eventfdMostly = [&] { return in_.ConsumeIntegralInRange<int>(0, 7) ? kEventfd : kind(); };
      if (!send(kVhostVersion, 8, encodeVringState({q, size})) ||
          !send(kVhostVersion, 10, encodeVringState({q, in_.ConsumeBool() ? 0u : in_.ConsumeIntegral<uint16_t>()})) ||
          !send(kVhostVersion, 9, address) || !send(kVhostVersion, 12, u64(q), {eventfdMostly()}) ||
          !send(kVhostVersion, 13, u64(q), {eventfdMostly()}) ||
          (in_.ConsumeBool() && !send(kVhostVersion, 14, u64(q), {eventfdMostly()})) ||
          !send(kVhostVersion, 18, encodeVringState({q, 1})))
        return false;
    }
    return true;
  }

  // One region over the guest's memory as QEMU shares it, or now and then
  // one of a size of the fuzzer's choice.
  std::vector<uint8_t> hostileMemoryTable() {
    std::vector<uint8_t> table(kVhostMemoryTableHeaderSize + kVhostMemoryRegionSize);
    verdanook::common::store_le32(table.data(), 1);
    verdanook::common::store_le64(table.data() + 8, kGuestBase);
    verdanook::common::store_le64(table.data() + 16, in_.ConsumeIntegralInRange<int>(0, 7) ? kImageSize : regionSize());
    verdanook::common::store_le64(table.data() + 24, kUserBase);
    return table;
  }

  // One whole message, served.
  bool send(uint32_t flags, uint32_t request, const std::vector<uint8_t>& payload, std::vector<Kind> kinds = {}) {
    std::vector<uint8_t> bytes(kVhostHeaderSize);
    verdanook::common::store_le32(bytes.data(), request);
    verdanook::common::store_le32(bytes.data() + 4, flags);
    verdanook::common::store_le32(bytes.data() + 8, static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (!sendBytes(bytes, kinds)) return false;
    last_ = Sent{request, payload, std::move(kinds)};
    return serve();
  }

  bool message() {
    Sent sent;
    sent.request = kRequests[in_.ConsumeIntegralInRange<size_t>(0, std::size(kRequests) - 1)];
    uint32_t flags = kVhostVersion;
    if (in_.ConsumeBool()) flags |= kVhostFlagNeedReply;
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) flags ^= in_.ConsumeIntegralInRange<uint32_t>(1, 7);
    std::vector<uint8_t>& p = sent.payload;
    auto u32 = [&](uint32_t v) {
      p.resize(p.size() + 4);
      verdanook::common::store_le32(p.data() + p.size() - 4, v);
    };
    auto u64 = [&](uint64_t v) {
      p.resize(p.size() + 8);
      verdanook::common::store_le64(p.data() + p.size() - 8, v);
    };
    const uint32_t ring = in_.ConsumeIntegralInRange<uint32_t>(0, 2);
    switch (sent.request) {
      case 1:
      case 3:
      case 4:
      case 15:
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) u64(0);
        break;
      case 2: u64(in_.ConsumeBool() ? kOfferedFeatures : in_.ConsumeIntegral<uint64_t>()); break;
      case 16: u64(in_.ConsumeBool() ? kOfferedProtocolFeatures : in_.ConsumeIntegral<uint64_t>()); break;
      case 8:
        u32(ring);
        u32(in_.ConsumeBool() ? 1u << in_.ConsumeIntegralInRange<int>(0, 6) : in_.ConsumeIntegral<uint32_t>());
        break;
      case 10:
      case 11:
      case 18:
        u32(ring);
        u32(in_.ConsumeIntegralInRange<uint32_t>(0, 2));
        break;
      case 9:
        u32(ring);
        u32(0);
        u64(inside(kUserBase));
        u64(inside(kUserBase));
        u64(inside(kUserBase));
        u64(0);
        break;
      case 12:
      case 13:
      case 14: {
        const bool noFd = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
        u64(ring | (noFd ? kVhostVringNoFd : 0));
        if (!noFd) sent.kinds.push_back(kind());
        break;
      }
      case 5: {
        const uint32_t count = in_.ConsumeIntegralInRange<uint32_t>(0, kMaxMemoryRegions + 1);
        u32(count);
        u32(0);
        uint64_t guest = kGuestBase;
        uint64_t user = kUserBase;
        for (uint32_t i = 0; i < count; ++i) {
          const uint64_t size = regionSize();
          u64(guest);
          u64(size);
          u64(user);
          u64(in_.ConsumeBool() ? 0 : in_.ConsumeIntegralInRange<uint64_t>(0, kImageSize));
          guest += size;
          user += size;
          sent.kinds.push_back(in_.ConsumeIntegralInRange<int>(0, 3) ? kGuestMemory : kind());
        }
        break;
      }
      case 24:
      case 25: {
        const uint32_t size = in_.ConsumeIntegralInRange<uint32_t>(0, 16);
        u32(in_.ConsumeIntegralInRange<uint32_t>(0, 16));
        u32(size);
        u32(0);
        p.resize(p.size() + size);
        break;
      }
      default: {
        auto bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 16));
        p.insert(p.end(), bytes.begin(), bytes.end());
      }
    }
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) sent.kinds.push_back(kind());  // one too many
    return send(flags, sent.request, sent.payload, std::move(sent.kinds));
  }

  // Bytes of the fuzzer's own, with up to kMaxVhostFds + 1 descriptors.
  bool raw() {
    std::vector<Kind> kinds(in_.ConsumeIntegralInRange<size_t>(0, kMaxVhostFds + 1));
    for (Kind& k : kinds) k = kind();
    auto bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(1, 64));
    if (bytes.empty() || !sendBytes(bytes, kinds)) return false;
    aligned_ = false;  // messages may straddle what is sent from now on
    return serve();
  }

  // The guest posts a chain on a ring where start() lays them, or writes
  // its memory anywhere; the running rings are walked.
  void guest() {
    if (in_.ConsumeBool()) {
      const size_t q = in_.ConsumeIntegralInRange<size_t>(0, kVsockQueueCount - 1);
      uint8_t* ring = pool_.image + kRingAreas[q];
      const uint16_t size = ringSizes_[q];
      const uint16_t head = in_.ConsumeIntegralInRange<uint16_t>(0, size - 1);
      for (uint16_t i = head, n = in_.ConsumeIntegralInRange<uint16_t>(1, 4); n > 0; --n, i = (i + 1) % size) {
        uint8_t* d = ring + i * kDescriptorSize;
        verdanook::common::store_le64(d, kGuestBase + in_.ConsumeIntegralInRange<uint64_t>(0, kImageSize));
        verdanook::common::store_le32(d + 8, in_.ConsumeIntegralInRange<uint32_t>(0, 4096));
        verdanook::common::store_le16(d + 12, (n > 1 ? kDescriptorNext : 0) | (q == kRxQueue ? kDescriptorWrite : 0));
        verdanook::common::store_le16(d + 14, (i + 1) % size);
      }
      uint8_t* avail = ring + kAvailOffset;
      const uint16_t idx = verdanook::common::load_le16(avail + 2);
      verdanook::common::store_le16(avail + 4 + 2 * (idx % size), head);
      verdanook::common::store_le16(avail + 2, static_cast<uint16_t>(idx + 1));
    } else {
      const size_t at = in_.ConsumeIntegralInRange<size_t>(0, kImageSize - 1);
      auto bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 64));
      if (!bytes.empty()) std::memcpy(pool_.image + at, bytes.data(), std::min(bytes.size(), kImageSize - at));
    }
    for (size_t q = 0; q < kVsockQueueCount; ++q) {
      Virtqueue& ring = session_.queue(q);
      for (uint32_t i = 0; i <= kMaxQueueSize && ring.pop(chain_) == Virtqueue::Pop::chain; ++i)
        ring.push(chain_.head, 0);
      ring.takeCall();
      ring.takeError();
    }
  }

  bool sendBytes(const std::vector<uint8_t>& bytes, const std::vector<Kind>& kinds) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxVhostFds + 1))] = {};
    if (!kinds.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * kinds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * kinds.size());
      for (size_t i = 0; i < kinds.size(); ++i) {
        const int fd = pool_.fds[kinds[i]].get();
        std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof fd);
      }
    }
    return ::sendmsg(front_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
  }

  // Reads and handles what has come, as the device's thread does; false
  // once the session has ended.
  bool serve() {
    for (int i = 0; i < kMaxSteps; ++i) {
      auto message = reader_.read(back_.get());
      if (!message) return false;
      if (!*message) break;
      const VhostMessage& m = **message;
      if (m.payload.size() > kMaxVhostPayload || m.fds.size() > kMaxVhostFds) std::abort();
      const uint32_t request = m.request;
      const std::vector<uint8_t> payload = m.payload;
      const size_t fds = m.fds.size();
      if (!session_.handle(std::move(**message), back_.get())) return false;
      check(request, payload, fds);
    }
    char answers[4096];
    while (::recv(front_.get(), answers, sizeof answers, MSG_DONTWAIT) > 0) {
    }
    return true;
  }

  // What a handled message may have been.
  void check(uint32_t request, const std::vector<uint8_t>& payload, size_t fds) {
    // Only a message sent whole, on a stream still in step, is known by
    // the kinds of its descriptors.
    const bool known = aligned_ && request == last_.request && payload == last_.payload && fds == last_.kinds.size();
    if (known && (request == 12 || request == 13 || request == 14) && fds == 1 && !pool_.eventfd(last_.kinds[0]))
      std::abort();
    if (request == 5) {
      auto regions = decodeMemoryTable(payload);
      if (!regions) std::abort();
      uint64_t total = 0;
      for (const MemoryRegion& r : *regions) {
        if (r.size > kLimit - total) std::abort();
        total += r.size;
      }
    }
    for (size_t q = 0; q < kVsockQueueCount; ++q) {
      if (session_.ready() && session_.kickFd(q) < 0) std::abort();
    }
  }

  Pool& pool_;
  FuzzedDataProvider& in_;
  UniqueFd front_, back_;
  VhostMessageReader reader_;
  VhostSession session_{kCid, kImageSize};
  Sent last_;
  bool aligned_ = true;
  uint16_t ringSizes_[kVsockQueueCount] = {64, 64};  // as start() last set them
  Chain chain_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pool* pool = new Pool;
  static const size_t baseline = openDescriptors();
  FuzzedDataProvider in(data, size);
  {
    Run run(*pool, in);
    for (int i = 0; i < kMaxSteps && in.remaining_bytes() > 0 && run.step(); ++i) {
    }
  }
  if (openDescriptors() != baseline) std::abort();  // something received was kept
  return 0;
}
