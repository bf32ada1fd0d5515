// The vhost-user wire format, back-end side: QEMU (the front-end) sends
// requests over a Unix stream socket, we (the back-end) answer some.
//
// Every message, both ways, is a 12-byte header in native byte order, then
// `size` bytes of payload; descriptors ride along as SCM_RIGHTS.
//
//   +--------------+-------------+-----------+------------------+
//   | request u32  | flags u32   | size u32  | payload (size)   |
//   +--------------+-------------+-----------+------------------+
//     flags: bits 0-1 version (1), bit 2 reply (set on our answers),
//            bit 3 need_reply (answer with a u64 status, REPLY_ACK)
//
// Payloads we read (native order):
//   u64                 8 bytes: features; for SET_VRING_KICK/CALL/ERR the
//                       ring index in bits 0-7, bit 8 "no descriptor"
//   vring state         index u32 | num u32
//   vring address       index u32 | flags u32 | descriptors u64 | used u64 |
//                       available u64 | log u64     (QEMU-user addresses)
//   memory table        count u32 | padding u32 | count x region (32 bytes,
//                       see guest_memory.h); one descriptor per region
//   config access       offset u32 | size u32 | flags u32 | size bytes
//
// The reader is incremental over a non-blocking socket, bounded by
// kMaxVhostPayload and kMaxVhostFds: QEMU may be in the hands of its guest,
// so a header out of bounds ends the session instead of being believed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/unique_fd.h"
#include "vm-host/vzl/error.h"
#include "vm-host/vzl/qemu/guest_memory.h"
#include "vm-host/vzl/qemu/virtqueue.h"

namespace verdanook::vzl::qemu {

enum class VhostRequest : uint32_t {
  getFeatures = 1,
  setFeatures = 2,
  setOwner = 3,
  resetOwner = 4,
  setMemTable = 5,
  setVringNum = 8,
  setVringAddr = 9,
  setVringBase = 10,
  getVringBase = 11,
  setVringKick = 12,
  setVringCall = 13,
  setVringErr = 14,
  getProtocolFeatures = 15,
  setProtocolFeatures = 16,
  setVringEnable = 18,
  getConfig = 24,
  setConfig = 25,
};

inline constexpr size_t kVhostHeaderSize = 12;
inline constexpr uint32_t kVhostVersion = 1;
inline constexpr uint32_t kVhostVersionMask = 3;
inline constexpr uint32_t kVhostFlagReply = 4;
inline constexpr uint32_t kVhostFlagNeedReply = 8;

// The largest configuration access, and the largest payload we read (a
// configuration access of that size; a full memory table is 264 bytes).
inline constexpr uint32_t kMaxVhostConfigSize = 256;
inline constexpr size_t kVhostConfigHeaderSize = 12;
inline constexpr size_t kMaxVhostPayload = kVhostConfigHeaderSize + kMaxVhostConfigSize;
// Descriptors one message may carry (a memory table's, at most).
inline constexpr size_t kMaxVhostFds = 8;

inline constexpr size_t kVhostU64Size = 8;
inline constexpr size_t kVhostVringStateSize = 8;
inline constexpr size_t kVhostVringAddressSize = 40;
inline constexpr size_t kVhostMemoryTableHeaderSize = 8;
inline constexpr size_t kVhostMemoryRegionSize = 32;

// SET_VRING_KICK/CALL/ERR's u64.
inline constexpr uint64_t kVhostVringIndexMask = 0xff;
inline constexpr uint64_t kVhostVringNoFd = 0x100;

// Feature bits.
inline constexpr uint64_t kVirtioFVersion1 = uint64_t{1} << 32;
inline constexpr uint64_t kVhostUserFProtocolFeatures = uint64_t{1} << 30;
inline constexpr uint64_t kVhostProtocolReplyAck = uint64_t{1} << 3;
inline constexpr uint64_t kVhostProtocolConfig = uint64_t{1} << 9;

struct VhostMessage {
  uint32_t request = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> payload;
  std::vector<common::UniqueFd> fds;
};

class VhostMessageReader {
 public:
  // Reads from the non-blocking stream socket `fd` what it holds of the
  // current message: the message once whole, nothing when the rest has not
  // come yet, or an error (the peer closed, a read failed, a header has
  // another version or the reply flag or too long a payload, more than
  // kMaxVhostFds descriptors came). Descriptors arrive close-on-exec.
  Result<std::optional<VhostMessage>> read(int fd);
  // Whether read() failed because the peer closed the socket.
  bool peerClosed() const { return peerClosed_; }

 private:
  uint8_t header_[kVhostHeaderSize] = {};
  size_t headerRead_ = 0;
  size_t payloadRead_ = 0;
  VhostMessage message_;
  bool peerClosed_ = false;
};

// Sends our answer to `request` with `payload` (one whole write; a socket
// that cannot take it at once is an error: QEMU waits for each answer).
Result<void> sendVhostReply(int fd, uint32_t request, std::span<const uint8_t> payload);

struct VringState {
  uint32_t index = 0;
  uint32_t num = 0;
};
struct VringAddress {
  uint32_t index = 0;
  uint32_t flags = 0;
  RingAddresses addresses;
};
struct ConfigAccess {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// Each decoder takes a payload of exactly its size, else nothing.
std::optional<uint64_t> decodeVhostU64(std::span<const uint8_t> payload);
std::optional<VringState> decodeVringState(std::span<const uint8_t> payload);
std::optional<VringAddress> decodeVringAddress(std::span<const uint8_t> payload);
std::optional<std::vector<MemoryRegion>> decodeMemoryTable(std::span<const uint8_t> payload);
// A configuration access header followed by exactly `size` bytes.
std::optional<ConfigAccess> decodeConfigAccess(std::span<const uint8_t> payload);

std::vector<uint8_t> encodeVhostU64(uint64_t value);
std::vector<uint8_t> encodeVringState(VringState state);

}  // namespace verdanook::vzl::qemu
