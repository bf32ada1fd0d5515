/*
 * Implements vhost-user framing on a Unix stream socket. VhostMessageReader pulls a 12-byte header
 * and then its payload from a non-blocking socket across as many calls as it takes, collecting
 * SCM_RIGHTS descriptors along the way, and hands back one whole message at a time. Its header
 * bytes, read counts and message under construction persist between calls. Each read asks only for
 * what the current message still lacks, so bytes of the next message are never consumed early.
 * sendVhostReply frames an answer with the reply flag in a single send, and the decoders and
 * encoders convert payloads by exact size.
 */
#include "vm-host/vzl/qemu/vhost_user.h"

#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "common/os_error.h"

namespace verdanook::vzl::qemu {
namespace {

// vhost-user is native byte order; this host is little-endian.
static_assert(std::endian::native == std::endian::little, "vhost-user payloads are read as little-endian");

using common::load_le32, common::load_le64;

Error readError(const std::string& why) { return Error("vhost-user: " + why); }

}  // namespace

Result<std::optional<VhostMessage>> VhostMessageReader::read(int fd) {
  // Each pass reads at least one byte of a message of bounded size, or
  // returns: the loop ends.
  for (;;) {
    uint8_t* into = nullptr;
    size_t want = 0;
    // Until all 12 header bytes are in, a read is bounded to the rest of the header, so it never
    // runs into a payload whose size is not yet known.
    if (headerRead_ < kVhostHeaderSize) {
      into = header_ + headerRead_;
      want = kVhostHeaderSize - headerRead_;
    } else {
      into = message_.payload.data() + payloadRead_;
      want = message_.payload.size() - payloadRead_;
    }
    // A header with size 0 leaves want at 0, so no read happens and the message is returned below
    // at once.
    if (want != 0) {
      iovec iov{into, want};
      // Control room for kMaxVhostFds descriptors; more than that sets MSG_CTRUNC, which fails
      // below.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxVhostFds)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive. MSG_DONTWAIT
      // keeps this call from blocking even on a blocking socket.
      const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // Nothing more available yet: the partial state is kept and the caller reads again later.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      if (n < 0) return std::unexpected(readError(common::os_error_text(errno)));
      // Take the descriptors first, so that every one is owned (and closed
      // on any error below).
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The descriptor count comes from the control message length. Descriptors from several
        // reads of one message accumulate in message_.fds, and the limit below applies to their
        // total.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int received;
          // memcpy because CMSG_DATA gives no alignment for an int.
          std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          message_.fds.emplace_back(received);
        }
      }
      if (msg.msg_flags & MSG_CTRUNC || message_.fds.size() > kMaxVhostFds)
        return std::unexpected(readError("too many descriptors in one message"));
      // Zero bytes means the peer closed. This is checked after the descriptors are taken, so any
      // that came with it are owned and closed.
      if (n == 0) {
        peerClosed_ = true;
        return std::unexpected(readError("the front-end closed the socket"));
      }
      if (headerRead_ < kVhostHeaderSize) {
        headerRead_ += static_cast<size_t>(n);
        // A short header read loops again; the next recvmsg returns EAGAIN if nothing more has
        // come.
        if (headerRead_ < kVhostHeaderSize) continue;
        message_.request = load_le32(header_);
        message_.flags = load_le32(header_ + 4);
        const uint32_t size = load_le32(header_ + 8);
        // The version must be exactly 1 and the reply flag clear, since only our answers carry it.
        // need_reply and other bits pass.
        if ((message_.flags & kVhostVersionMask) != kVhostVersion || (message_.flags & kVhostFlagReply))
          return std::unexpected(readError("a message with flags " + std::to_string(message_.flags)));
        // Checked before resize, so a claimed size of UINT32_MAX never allocates.
        if (size > kMaxVhostPayload)
          return std::unexpected(readError("a payload of " + std::to_string(size) + " bytes"));
        message_.payload.resize(size);
      } else {
        payloadRead_ += static_cast<size_t>(n);
      }
    }
    // The message is whole once the header and every payload byte are in. The reader then resets
    // for the next message, keeping peerClosed_.
    if (headerRead_ == kVhostHeaderSize && payloadRead_ == message_.payload.size()) {
      VhostMessage done = std::move(message_);
      message_ = VhostMessage();
      headerRead_ = payloadRead_ = 0;
      return std::optional<VhostMessage>(std::move(done));
    }
  }
}

// Header and payload go in one buffer so a single send writes both. A partial send is an error,
// not retried. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
Result<void> sendVhostReply(int fd, uint32_t request, std::span<const uint8_t> payload) {
  std::vector<uint8_t> bytes(kVhostHeaderSize + payload.size());
  common::store_le32(bytes.data(), request);
  // Our answers carry version 1 and the reply flag, the combination the reader refuses on incoming
  // messages.
  common::store_le32(bytes.data() + 4, kVhostVersion | kVhostFlagReply);
  common::store_le32(bytes.data() + 8, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(bytes.data() + kVhostHeaderSize, payload.data(), payload.size());
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(readError("cannot answer: " + common::os_error_text(errno)));
    if (static_cast<size_t>(n) != bytes.size()) return std::unexpected(readError("cannot answer in one piece"));
    return {};
  }
}

// Exact size is required, so trailing bytes fail just as short payloads do.
std::optional<uint64_t> decodeVhostU64(std::span<const uint8_t> payload) {
  if (payload.size() != kVhostU64Size) return std::nullopt;
  return load_le64(payload.data());
}

std::optional<VringState> decodeVringState(std::span<const uint8_t> payload) {
  if (payload.size() != kVhostVringStateSize) return std::nullopt;
  return VringState{load_le32(payload.data()), load_le32(payload.data() + 4)};
}

std::optional<VringAddress> decodeVringAddress(std::span<const uint8_t> payload) {
  if (payload.size() != kVhostVringAddressSize) return std::nullopt;
  const uint8_t* p = payload.data();
  return VringAddress{load_le32(p), load_le32(p + 4),
                      RingAddresses{load_le64(p + 8), load_le64(p + 16), load_le64(p + 24)}};
}

std::optional<std::vector<MemoryRegion>> decodeMemoryTable(std::span<const uint8_t> payload) {
  if (payload.size() < kVhostMemoryTableHeaderSize) return std::nullopt;
  const uint32_t count = load_le32(payload.data());
  // count is bounded before the product is used. Two regions need exactly 8 + 2 × 32 = 72 bytes.
  if (count > kMaxMemoryRegions || payload.size() != kVhostMemoryTableHeaderSize + count * kVhostMemoryRegionSize)
    return std::nullopt;
  std::vector<MemoryRegion> regions;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = payload.data() + kVhostMemoryTableHeaderSize + i * kVhostMemoryRegionSize;
    regions.push_back(MemoryRegion{load_le64(r), load_le64(r + 8), load_le64(r + 16), load_le64(r + 24)});
  }
  return regions;
}

std::optional<ConfigAccess> decodeConfigAccess(std::span<const uint8_t> payload) {
  if (payload.size() < kVhostConfigHeaderSize) return std::nullopt;
  const ConfigAccess access{load_le32(payload.data()), load_le32(payload.data() + 4), load_le32(payload.data() + 8)};
  // The payload is the header plus exactly size bytes, with size at most 256: offset 0 and size 8
  // needs 20 bytes.
  if (access.size > kMaxVhostConfigSize || payload.size() != kVhostConfigHeaderSize + access.size) return std::nullopt;
  return access;
}

std::vector<uint8_t> encodeVhostU64(uint64_t value) {
  std::vector<uint8_t> bytes(kVhostU64Size);
  common::store_le64(bytes.data(), value);
  return bytes;
}

std::vector<uint8_t> encodeVringState(VringState state) {
  std::vector<uint8_t> bytes(kVhostVringStateSize);
  common::store_le32(bytes.data(), state.index);
  common::store_le32(bytes.data() + 4, state.num);
  return bytes;
}

}  // namespace verdanook::vzl::qemu
