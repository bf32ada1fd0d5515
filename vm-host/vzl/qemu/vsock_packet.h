// The virtio-vsock packet: a 44-byte header, little-endian and packed, then
// `len` bytes of payload (only RW carries any).
//
//    0  src_cid   le64      24  len        le32
//    8  dst_cid   le64      28  type       le16   1 = stream
//   16  src_port  le32      30  op         le16
//   20  dst_port  le32      32  flags      le32   SHUTDOWN's bits
//                           36  buf_alloc  le32   sender's receive buffer
//                           40  fwd_cnt    le32   bytes the sender has consumed
//
// Ops: REQUEST opens a connection, RESPONSE accepts it, RST refuses or ends
// it, SHUTDOWN says the sender receives (bit 0) and/or sends (bit 1) no
// more, RW carries bytes, CREDIT_UPDATE tells the peer buf_alloc/fwd_cnt
// (every packet does too), CREDIT_REQUEST asks for one.
//
// Credit: a sender may have at most the peer's buf_alloc bytes unconsumed,
// that is  tx_cnt - peer fwd_cnt <= peer buf_alloc,  counted modulo 2^32.
//
// The device configuration is one le64, the guest's context id. The host is
// context 2. Packets are decoded from copies: never read through a pointer
// into guest memory cast to a struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_order.h"

namespace verdanook::vzl::qemu {

inline constexpr size_t kVsockHeaderSize = 44;
inline constexpr uint64_t kHostCid = 2;
inline constexpr uint16_t kVsockTypeStream = 1;
// The device's configuration space: guest_cid.
inline constexpr size_t kVsockConfigSize = 8;

enum class VsockOp : uint16_t {
  request = 1,
  response = 2,
  rst = 3,
  shutdown = 4,
  rw = 5,
  creditUpdate = 6,
  creditRequest = 7,
};

// SHUTDOWN's flags, as the sender says them of itself.
inline constexpr uint32_t kShutdownReceive = 1;
inline constexpr uint32_t kShutdownSend = 2;
inline constexpr uint32_t kShutdownBoth = kShutdownReceive | kShutdownSend;

struct VsockHeader {
  uint64_t srcCid = 0;
  uint64_t dstCid = 0;
  uint32_t srcPort = 0;
  uint32_t dstPort = 0;
  uint32_t len = 0;
  uint16_t type = 0;
  uint16_t op = 0;
  uint32_t flags = 0;
  uint32_t bufAlloc = 0;
  uint32_t fwdCnt = 0;

  bool operator==(const VsockHeader&) const = default;
};

inline VsockHeader decodeVsockHeader(std::span<const uint8_t, kVsockHeaderSize> b) {
  using common::load_le16, common::load_le32, common::load_le64;
  return VsockHeader{load_le64(&b[0]),  load_le64(&b[8]),  load_le32(&b[16]), load_le32(&b[20]), load_le32(&b[24]),
                     load_le16(&b[28]), load_le16(&b[30]), load_le32(&b[32]), load_le32(&b[36]), load_le32(&b[40])};
}

inline std::array<uint8_t, kVsockHeaderSize> encodeVsockHeader(const VsockHeader& h) {
  using common::store_le16, common::store_le32, common::store_le64;
  std::array<uint8_t, kVsockHeaderSize> b{};
  store_le64(&b[0], h.srcCid);
  store_le64(&b[8], h.dstCid);
  store_le32(&b[16], h.srcPort);
  store_le32(&b[20], h.dstPort);
  store_le32(&b[24], h.len);
  store_le16(&b[28], h.type);
  store_le16(&b[30], h.op);
  store_le32(&b[32], h.flags);
  store_le32(&b[36], h.bufAlloc);
  store_le32(&b[40], h.fwdCnt);
  return b;
}

}  // namespace verdanook::vzl::qemu
