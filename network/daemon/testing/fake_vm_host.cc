/*
 * Speaks the link socket's length-prefixed frame stream through a StreamClient. send_frame writes
 * prefix and frame in one send call. read_frame reads a prefix, validates it with
 * read_frame_length, then reads exactly that many bytes.
 */
#include "network/daemon/testing/fake_vm_host.h"

#include "network/constants.h"
#include "network/frame_stream.h"

namespace verdanook::network::daemon::testing {

std::expected<FakeVmHost, common::IoError> FakeVmHost::connect(const std::string& link_socket,
                                                               std::chrono::milliseconds patience) {
  auto client = StreamClient::connect(link_socket, patience);
  if (!client) return std::unexpected(client.error());
  return FakeVmHost(std::move(*client));
}

std::expected<void, common::IoError> FakeVmHost::send_frame(std::span<const uint8_t> frame) {
  std::vector<uint8_t> message(kFrameLengthPrefixSize + frame.size());
  const auto prefix = frame_length_prefix(frame.size());
  // The inner copy writes the prefix and returns the position after it, where the frame goes, so
  // one buffer carries the whole message.
  std::copy(frame.begin(), frame.end(), std::copy(prefix.begin(), prefix.end(), message.begin()));
  return client_.send(message);
}

std::expected<std::vector<uint8_t>, ReadEnd> FakeVmHost::read_frame(std::chrono::milliseconds limit) {
  auto prefix = client_.read_exactly(kFrameLengthPrefixSize, limit);
  if (!prefix) return std::unexpected(prefix.error());
  const auto length =
      read_frame_length(std::span<const uint8_t, kFrameLengthPrefixSize>(prefix->data(), kFrameLengthPrefixSize));
  // A refused length ends with Closed and leaves the prefix consumed, so later reads would not
  // find frame boundaries.
  if (!length) return std::unexpected(ReadEnd::Closed);
  return client_.read_exactly(*length, limit);
}

}  // namespace verdanook::network::daemon::testing
