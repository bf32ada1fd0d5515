/*
 * Carries out the back-end's half of a vsock vhost-user session. handle() takes one message and
 * checks its payload with the vhost_user decoders. It then updates the negotiated features, the
 * guest memory mapping, the two rings, their enable flags and their descriptors, and answers on
 * the socket. Data replies go out at once; otherwise a status goes back only when the front-end
 * set need_reply and REPLY_ACK was negotiated. A returned error ends the session, while refusals
 * it survives only clear the local ok flag. Kick descriptors that are replaced or dropped move to
 * oldKicks_ and bump kickGeneration_, so the device loop can unregister them before
 * releaseOldKicks() closes them.
 */
#include "vm-host/vzl/qemu/vhost_session.h"

#include <string>
#include <string_view>

#include "common/byte_order.h"
#include "vm-host/vzl/qemu/shared_eventfd.h"
#include "vm-host/vzl/qemu/vsock_limits.h"
#include "vm-host/vzl/qemu/vsock_packet.h"

namespace verdanook::vzl::qemu {
namespace {

// Every rejection in this file goes through here, and the raw request number is in the text, so an
// unknown request still names itself.
Error malformed(uint32_t request, const std::string& why) {
  return Error("vhost-user: request " + std::to_string(request) + ": " + why);
}

// The role name is only used in error text. setVringFd is only reached with kick, call or err, so
// the default case covers err.
std::string_view roleOf(VhostRequest request) {
  switch (request) {
    case VhostRequest::setVringKick: return "kick";
    case VhostRequest::setVringCall: return "call";
    default: return "error";
  }
}

}  // namespace

// The cap for a memory table is the guest's memory plus kSharedMemoryMargin, saturating at
// UINT64_MAX instead of wrapping. A memorySize near UINT64_MAX would otherwise wrap to a small sum
// that refuses every table.
VhostSession::VhostSession(uint64_t guestCid, uint64_t memorySize)
    : guestCid_(guestCid),
      memoryLimit_(memorySize > UINT64_MAX - kSharedMemoryMargin ? UINT64_MAX : memorySize + kSharedMemoryMargin) {}

// The device is ready only with a table mapped and with each of the kVsockQueueCount rings both
// running and enabled. Any one missing piece keeps it from serving.
bool VhostSession::ready() const {
  if (memory_.empty()) return false;
  for (size_t i = 0; i < kVsockQueueCount; ++i) {
    if (!queues_[i].running() || !enabled_[i]) return false;
  }
  return true;
}

// Retires the ring's kick instead of closing it, and changes the generation so the watcher
// notices. A ring without a kick leaves the generation as it was.
void VhostSession::stopRing(size_t index) {
  queues_[index].stop();
  if (kicks_[index]) {
    oldKicks_.push_back(std::move(kicks_[index]));
    ++kickGeneration_;
  }
}

// KICK, CALL and ERR share this path. The u64 holds the ring index in its low byte and the
// no-descriptor bit at 0x100: 0x101 is ring 1 without a descriptor, and 0x200 fails as unknown
// bits. Fatal problems return an error, while a kick whose ring cannot start only clears ok.
Result<void> VhostSession::setVringFd(VhostRequest request, VhostMessage& message, bool& ok) {
  const auto value = decodeVhostU64(message.payload);
  if (!value) return std::unexpected(malformed(message.request, "payload size"));
  const size_t index = *value & kVhostVringIndexMask;
  if (index >= kVsockQueueCount) return std::unexpected(malformed(message.request, "ring " + std::to_string(index)));
  if ((*value & ~(kVhostVringIndexMask | kVhostVringNoFd)) != 0)
    return std::unexpected(malformed(message.request, "unknown bits"));
  const bool noFd = *value & kVhostVringNoFd;
  // The message carries exactly one descriptor, or none when the no-fd bit is set. Two
  // descriptors, or one sent with the bit, fail.
  if (message.fds.size() != (noFd ? 0u : 1u)) return std::unexpected(malformed(message.request, "descriptor count"));
  // Polling a ring without a kick is not served.
  if (noFd && request == VhostRequest::setVringKick)
    return std::unexpected(malformed(message.request, "a ring without a kick"));
  // Takes the descriptor out of the message. With noFd it stays an empty UniqueFd, which is what
  // clears call and error below.
  common::UniqueFd fd = noFd ? common::UniqueFd() : std::move(message.fds[0]);
  if (fd) {
    // A descriptor must pass checkEventfd before it is stored in any of the three roles, so a pipe
    // or memfd is refused.
    if (auto checked = checkEventfd(fd.get()); !checked) {
      return std::unexpected(malformed(message.request, "the " + std::string(roleOf(request)) + " descriptor of ring " +
                                                            std::to_string(index) + ": " + checked.error().message()));
    }
  }
  switch (request) {
    case VhostRequest::setVringKick:
      // The previous kick stays open in oldKicks_ until releaseOldKicks(). The generation is
      // bumped even for the first kick, so the watcher picks up the new descriptor.
      if (kicks_[index]) oldKicks_.push_back(std::move(kicks_[index]));
      kicks_[index] = std::move(fd);
      ++kickGeneration_;
      // The kick is what starts the ring. If no table is mapped or start() refuses, the kick is
      // still stored and the refusal goes back through REPLY_ACK.
      if (memory_.empty() || !queues_[index].start(memory_)) ok = false;
      break;
    case VhostRequest::setVringCall:
      // The queue gets shared const ownership of the call descriptor, or null when the no-fd bit
      // cleared it.
      queues_[index].setCall(fd ? std::make_shared<const common::UniqueFd>(std::move(fd)) : nullptr);
      break;
    default: queues_[index].setError(fd ? std::make_shared<const common::UniqueFd>(std::move(fd)) : nullptr); break;
  }
  return {};
}

// Dispatches on the raw request number, so a number outside the enum reaches the default case and
// fails. ok gathers refusals the session survives, and reply, when set, is sent instead of an ack.
Result<void> VhostSession::handle(VhostMessage message, int socket) {
  const auto request = static_cast<VhostRequest>(message.request);
  const std::span<const uint8_t> payload = message.payload;
  bool ok = true;
  std::optional<std::vector<uint8_t>> reply;
  // Requests without a payload must have none: a GET_FEATURES carrying 8 bytes fails.
  auto expectEmpty = [&]() -> Result<void> {
    if (!payload.empty()) return std::unexpected(malformed(message.request, "payload size"));
    return {};
  };
  // Only rings 0 and 1 are served, so index 2, the event queue, fails.
  auto ringIndex = [&](uint32_t index) -> Result<size_t> {
    if (index >= kVsockQueueCount) return std::unexpected(malformed(message.request, "ring " + std::to_string(index)));
    return index;
  };

  switch (request) {
    case VhostRequest::getFeatures:
      if (auto r = expectEmpty(); !r) return r;
      reply = encodeVhostU64(kOfferedFeatures);
      break;
    case VhostRequest::getProtocolFeatures:
      if (auto r = expectEmpty(); !r) return r;
      reply = encodeVhostU64(kOfferedProtocolFeatures);
      break;
    case VhostRequest::setFeatures:
    case VhostRequest::setProtocolFeatures: {
      const auto value = decodeVhostU64(payload);
      if (!value) return std::unexpected(malformed(message.request, "payload size"));
      const bool protocol = request == VhostRequest::setProtocolFeatures;
      // Any bit outside what the matching GET offered fails. For example, bit 29 in SET_FEATURES
      // is refused.
      if (*value & ~(protocol ? kOfferedProtocolFeatures : kOfferedFeatures))
        return std::unexpected(malformed(message.request, "features we did not offer"));
      if (protocol) {
        protocolFeatures_ = *value;
      } else {
        features_ = *value;
        // Without the protocol-features bit there is no SET_VRING_ENABLE, so both rings count as
        // enabled from here on.
        if ((features_ & kVhostUserFProtocolFeatures) == 0) enabled_.fill(true);
      }
      break;
    }
    case VhostRequest::setOwner:
      if (auto r = expectEmpty(); !r) return r;
      break;
    case VhostRequest::resetOwner:
      if (auto r = expectEmpty(); !r) return r;
      // Both rings stop, their kicks are retired and both are disabled. Features and memory are
      // left as they are.
      for (size_t i = 0; i < kVsockQueueCount; ++i) stopRing(i);
      enabled_.fill(false);
      break;
    case VhostRequest::setMemTable: {
      const auto regions = decodeMemoryTable(payload);
      if (!regions) return std::unexpected(malformed(message.request, "payload size"));
      // Regions and descriptors are matched by position, so each region needs exactly one
      // descriptor.
      if (message.fds.size() != regions->size()) return std::unexpected(malformed(message.request, "descriptor count"));
      // Refused, it ends the session: QEMU does not get to try sizes.
      auto mapped = GuestMemory::map(*regions, message.fds, memoryLimit_);
      if (!mapped) return std::unexpected(malformed(message.request, mapped.error().message()));
      // The region descriptors close here once the mapping exists; on a failed mapping they close
      // with the message.
      message.fds.clear();
      // Assigning memory_ drops the previous mapping, which is why each queue is remapped right
      // after.
      memory_ = std::move(*mapped);
      // Running rings follow the new table, or break with the old one.
      for (auto& queue : queues_) queue.remap(memory_);
      break;
    }
    case VhostRequest::setVringNum:
    case VhostRequest::setVringBase:
    case VhostRequest::setVringEnable:
    case VhostRequest::getVringBase: {
      const auto state = decodeVringState(payload);
      if (!state) return std::unexpected(malformed(message.request, "payload size"));
      const auto index = ringIndex(state->index);
      if (!index) return std::unexpected(index.error());
      Virtqueue& queue = queues_[*index];
      if (request == VhostRequest::getVringBase) {
        // GET_VRING_BASE stops the ring and answers, under the index asked about, the available
        // index the ring would resume from. stopRing then retires its kick.
        const uint16_t next = queue.stop();
        stopRing(*index);
        reply = encodeVringState({state->index, next});
      } else if (request == VhostRequest::setVringEnable) {
        // Enable is 0 or 1; any other num fails.
        if (state->num > 1) return std::unexpected(malformed(message.request, "enable " + std::to_string(state->num)));
        enabled_[*index] = state->num == 1;
      } else if (queue.started()) {
        return std::unexpected(malformed(message.request, "a started ring"));
      } else if (request == VhostRequest::setVringNum) {
        // A size the queue rejects, such as 100 (not a power of two), is only reported through ok.
        ok = queue.setSize(state->num);
      } else {
        // The base is a 16-bit ring index, so 65536 or more fails instead of being truncated.
        if (state->num > UINT16_MAX)
          return std::unexpected(malformed(message.request, "base " + std::to_string(state->num)));
        queue.setNextAvailable(static_cast<uint16_t>(state->num));
      }
      break;
    }
    case VhostRequest::setVringAddr: {
      const auto address = decodeVringAddress(payload);
      if (!address) return std::unexpected(malformed(message.request, "payload size"));
      const auto index = ringIndex(address->index);
      if (!index) return std::unexpected(index.error());
      queues_[*index].setAddresses(address->addresses);
      // Remaps at once so the new addresses are resolved against the current table, which is still
      // empty before SET_MEM_TABLE.
      queues_[*index].remap(memory_);
      break;
    }
    case VhostRequest::setVringKick:
    case VhostRequest::setVringCall:
    case VhostRequest::setVringErr:
      if (auto r = setVringFd(request, message, ok); !r) return r;
      break;
    case VhostRequest::getConfig: {
      const auto access = decodeConfigAccess(payload);
      if (!access) return std::unexpected(malformed(message.request, "payload size"));
      uint8_t config[kVsockConfigSize];
      common::store_le64(config, guestCid_);
      // The configuration starts with the guest's cid in little-endian. The check compares size
      // with the room left after offset, so it cannot overflow. Offset 4 with size 4 passes;
      // offset 4 with size 8, or offset 9, is refused.
      if (access->offset <= kVsockConfigSize && access->size <= kVsockConfigSize - access->offset) {
        // The reply echoes the 12-byte access header, then the requested bytes. With offset 0,
        // size 8 and cid 0x1122334455667788, the data reads 88 77 66 55 44 33 22 11.
        reply.emplace(payload.begin(), payload.begin() + kVhostConfigHeaderSize);
        reply->insert(reply->end(), config + access->offset, config + access->offset + access->size);
      } else {
        reply.emplace();  // an empty answer is the protocol's refusal
      }
      break;
    }
    case VhostRequest::setConfig:
      if (!decodeConfigAccess(payload)) return std::unexpected(malformed(message.request, "payload size"));
      // A write of the right size is parsed and then refused through ok, the configuration being
      // read-only.
      ok = false;
      break;
    default: return std::unexpected(malformed(message.request, "not served"));
  }

  // A data reply goes out whether or not need_reply is set. Otherwise an ack of 0 or 1 is sent
  // only when asked and REPLY_ACK was negotiated, and nothing is sent at all.
  if (reply) return sendVhostReply(socket, message.request, *reply);
  if ((message.flags & kVhostFlagNeedReply) && (protocolFeatures_ & kVhostProtocolReplyAck))
    return sendVhostReply(socket, message.request, encodeVhostU64(ok ? 0 : 1));
  return {};
}

}  // namespace verdanook::vzl::qemu
