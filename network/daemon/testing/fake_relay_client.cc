/*
 * Builds and parses relay messages on top of a StreamClient. connect retries through StreamClient.
 * send puts a planet identifier and a datagram behind a length prefix. read takes the prefix,
 * checks it against the bounds restated below, then splits the body into planet and datagram.
 * Partial reads are buffered in the StreamClient, so consecutive read calls continue where the
 * last one stopped.
 */
#include "network/daemon/testing/fake_relay_client.h"

#include <array>

#include "network/constants.h"
#include "network/frame_stream.h"

namespace verdanook::network::daemon::testing {
namespace {

// The relay stream's bounds for L, restated here so the fake checks the
// daemon rather than sharing its code.
constexpr uint32_t kMinLength = 48;
constexpr uint32_t kMaxLength = 2064;

}  // namespace

std::expected<FakeRelayClient, common::IoError> FakeRelayClient::connect(const std::string& relay_socket,
                                                                         std::chrono::milliseconds patience) {
  auto client = StreamClient::connect(relay_socket, patience);
  if (!client) return std::unexpected(client.error());
  return FakeRelayClient(std::move(*client));
}

std::expected<void, common::IoError> FakeRelayClient::send(const common::Uuid& planet,
                                                           std::span<const uint8_t> datagram) {
  // The prefix counts the identifier and the datagram but not itself: a 100-byte datagram gives L
  // = 116 and a 120-byte message.
  const auto prefix = frame_length_prefix(planet.bytes().size() + datagram.size());
  std::vector<uint8_t> message(prefix.begin(), prefix.end());
  message.insert(message.end(), planet.bytes().begin(), planet.bytes().end());
  message.insert(message.end(), datagram.begin(), datagram.end());
  return client_.send(message);
}

std::expected<RelayedDatagram, ReadEnd> FakeRelayClient::read(std::chrono::milliseconds limit) {
  auto prefix = client_.read_exactly(kFrameLengthPrefixSize, limit);
  if (!prefix) return std::unexpected(prefix.error());
  const uint32_t length =
      length_prefix_value(std::span<const uint8_t, kFrameLengthPrefixSize>(prefix->data(), kFrameLengthPrefixSize));
  // An out-of-range length is reported as Closed without reading the body, and the prefix is
  // already consumed, so later reads cannot find message boundaries. The minimum of 48 also keeps
  // the 16-byte split below inside the body.
  if (length < kMinLength || length > kMaxLength) return std::unexpected(ReadEnd::Closed);
  auto body = client_.read_exactly(length, limit);
  if (!body) return std::unexpected(body.error());
  std::array<uint8_t, 16> planet{};
  std::copy(body->begin(), body->begin() + 16, planet.begin());
  // Everything after the first 16 bytes is the datagram: L = 116 yields 100 bytes.
  return RelayedDatagram{common::Uuid(planet), std::vector<uint8_t>(body->begin() + 16, body->end())};
}

}  // namespace verdanook::network::daemon::testing
