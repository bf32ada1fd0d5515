/*
 * Tests the relay listener from outside. A table-driven case runs the reading loop over scripted
 * byte streams, another checks the writer's message layout, and the rest cover refusing an
 * occupied path and whole connection lifecycles against a fake relay client. An EventHarness
 * collects the events the daemon sends. The fixture starts a Relay on a fresh temporary socket;
 * connect must come before connected, since connected takes the next event and expects
 * RelayConnected. Built datagrams carry their own size in the first byte, so truncation or padding
 * shows up in the checks.
 */
#include "network/daemon/relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "network/daemon/testing/event_harness.h"
#include "network/daemon/testing/fake_relay_client.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon {
namespace {

using std::chrono::milliseconds;
using testing::EventHarness;
using testing::FakeRelayClient;
using verdanook::testing::kPatience;
using verdanook::testing::TempDir;

// Used only to check that no event arrives, so a slow machine can miss a wrong event but never
// fails a test because of it.
constexpr milliseconds kQuiet{150};

// Every message built here carries this identifier, so each delivered datagram must name it
// unchanged.
const common::Uuid kPlanet = *common::Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8");

// Big-endian, the byte order of the relay length prefix.
std::vector<uint8_t> be32(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// L, the planet, then a datagram of L - 16 bytes whose first byte is its size.
std::vector<uint8_t> message(uint32_t length) {
  // Only called with lengths of 48 or more: message(48) gives 4 + 16 + 32 bytes.
  auto bytes = be32(length);
  bytes.insert(bytes.end(), kPlanet.bytes().begin(), kPlanet.bytes().end());
  std::vector<uint8_t> datagram(length - 16, 0xAB);
  // The cast keeps the low byte: a 2048-byte datagram starts with 0, and the reading check applies
  // the same cast.
  datagram[0] = static_cast<uint8_t>(datagram.size());
  bytes.insert(bytes.end(), datagram.begin(), datagram.end());
  return bytes;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Null both when no event arrived in time and when the event holds another alternative.
template <class T>
T* as(std::optional<Event>& event) {
  return event ? std::get_if<T>(&*event) : nullptr;
}

struct ReadCase {
  const char* name;
  std::vector<uint8_t> stream;
  std::vector<size_t> datagrams;  // sizes delivered, in order
  bool fails;                     // ends with "invalid encrypted relay frame"
};

TEST(RelayReadingLoop, SkipsEmptyMessagesAndStopsAtTheFirstBadLength) {
  // Delivered sizes are L - 16: message(60) gives 44, message(100) gives 84, and message(164)
  // gives 148.
  const std::vector<ReadCase> cases = {
      {"empty stream", {}, {}, false},
      {"empty messages only", concat({be32(0), be32(0)}), {}, false},
      {"smallest message", message(48), {32}, false},
      {"largest message", message(2064), {2048}, false},
      {"empty message between two", concat({message(60), be32(0), message(148 + 16)}), {44, 148}, false},
      {"one below the smallest", be32(47), {}, true},
      {"one above the largest", be32(2065), {}, true},
      {"between zero and the smallest", be32(1), {}, true},
      {"a huge length allocates nothing", be32(0xFFFFFFFF), {}, true},
      {"messages before a bad length are delivered", concat({message(100), be32(2065)}), {84}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is written in full and then closed, and read_relay_messages runs with no drop
    // counts.
    auto run = testing::run_reading_loop(c.stream, read_relay_messages);
    std::vector<size_t> delivered;
    for (auto& event : run.events) {
      auto* datagram = std::get_if<RelayDatagram>(&event);
      ASSERT_NE(datagram, nullptr);
      EXPECT_EQ(datagram->planet, kPlanet);
      // Size equal to capacity shows the buffer was allocated at exactly the declared length, not
      // grown as bytes came in.
      EXPECT_EQ(datagram->datagram.size(), datagram->datagram.capacity());
      EXPECT_EQ(datagram->datagram[0], static_cast<uint8_t>(datagram->datagram.size()));
      delivered.push_back(datagram->datagram.size());
    }
    EXPECT_EQ(delivered, c.datagrams);
    if (c.fails) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error().message(), "invalid encrypted relay frame");
    } else {
      EXPECT_TRUE(run.result.has_value()) << run.result.error().message();
    }
  }
}

TEST(RelayStreamMessage, PrefixesTheDatagramWithItsLengthPlusTheIdentifier) {
  const std::vector<uint8_t> datagram(148, 0x04);
  const auto bytes = relay_stream_message(kPlanet, datagram);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 4u + 16 + 148);
  // 148 bytes of datagram plus the 16-byte identifier give a prefix of 164.
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->begin() + 4), be32(164));
  EXPECT_TRUE(std::equal(kPlanet.bytes().begin(), kPlanet.bytes().end(), bytes->begin() + 4));
  // 31 and 2049 fall just outside 32..2048, and 2048 is the largest size accepted.
  EXPECT_FALSE(relay_stream_message(kPlanet, std::vector<uint8_t>(31)).has_value());
  EXPECT_FALSE(relay_stream_message(kPlanet, std::vector<uint8_t>(2049)).has_value());
  EXPECT_TRUE(relay_stream_message(kPlanet, std::vector<uint8_t>(2048)).has_value());
}

TEST(RelayStart, RefusesARegularFileWithItsOwnMessage) {
  EventHarness harness;
  TempDir dir;
  const std::string path = dir / "relay.sock";
  // An empty regular file is enough to count as occupied, and it must still exist afterwards.
  verdanook::testing::write_file(path, "", 0600);
  auto started = Relay::start(harness.listener_executor(), path, harness.sender());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "relay endpoint is occupied");
  EXPECT_TRUE(verdanook::testing::exists(path));
}

struct RelayFixture : ::testing::Test {
  EventHarness harness;
  TempDir dir;
  std::string path = dir / "relay.sock";
  std::optional<Relay> relay;

  void SetUp() override {
    auto started = Relay::start(harness.listener_executor(), path, harness.sender());
    ASSERT_TRUE(started.has_value()) << started.error().message();
    relay.emplace(std::move(*started));
    // The socket is created readable and writable by its owner only.
    EXPECT_EQ(verdanook::testing::mode_of(path), 0600);
  }

  FakeRelayClient connect() {
    auto client = FakeRelayClient::connect(path, kPatience);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  RelaySender connected() {
    auto event = harness.next_event(kPatience);
    auto* c = as<RelayConnected>(event);
    EXPECT_NE(c, nullptr);
    // A default sender stands in on the wrong event, so the test fails on its own assertions
    // instead of dereferencing null.
    return c ? std::move(c->sender) : RelaySender();
  }
};

TEST_F(RelayFixture, DatagramsTravelBothWaysUntilTheRoutingTaskDropsItsSender) {
  auto client = connect();
  RelaySender sender = connected();
  ASSERT_TRUE(sender);

  // The zero-length message must produce no event: the next event has to be the datagram.
  ASSERT_TRUE(client.send_bytes(be32(0)).has_value());  // an empty message keeps the connection
  const std::vector<uint8_t> up(32, 0x01);
  ASSERT_TRUE(client.send(kPlanet, up).has_value());
  auto event = harness.next_event(kPatience);
  auto* datagram = as<RelayDatagram>(event);
  ASSERT_NE(datagram, nullptr);
  EXPECT_EQ(datagram->planet, kPlanet);
  EXPECT_EQ(datagram->datagram, up);

  const std::vector<uint8_t> down(148, 0x02);
  ASSERT_EQ(sender.try_send(RelayMessage{kPlanet, down}), Handoff::Queued);
  auto received = client.read(kPatience);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->planet, kPlanet);
  EXPECT_EQ(received->datagram, down);

  // Dropping the only sender closes the channel. The writer stops, the race cancels the reader,
  // and the client sees the close before RelayClosed arrives.
  sender.reset();
  EXPECT_TRUE(client.wait_closed(kPatience));
  event = harness.next_event(kPatience);
  ASSERT_NE(as<RelayClosed>(event), nullptr);
}

TEST_F(RelayFixture, ABadLengthEndsTheConnectionAndTheNextClientIsServed) {
  // 47 and 2065 sit one step outside 48..2064.
  for (uint32_t bad : {47u, 2065u}) {
    SCOPED_TRACE(bad);
    auto client = connect();
    RelaySender sender = connected();
    ASSERT_TRUE(client.send_bytes(be32(bad)).has_value());
    EXPECT_TRUE(client.wait_closed(kPatience));
    auto event = harness.next_event(kPatience);
    ASSERT_NE(as<RelayClosed>(event), nullptr);
    // Ended before announced: the loop tells this close from a later
    // connection's by whether the handle it holds is still open.
    EXPECT_FALSE(sender.is_open());
  }
  // After two connections ended by bad lengths, a new client is still accepted and its 32-byte
  // datagram delivered.
  auto client = connect();
  RelaySender sender = connected();
  ASSERT_TRUE(client.send_bytes(message(48)).has_value());
  auto event = harness.next_event(kPatience);
  ASSERT_NE(as<RelayDatagram>(event), nullptr);
}

TEST_F(RelayFixture, DroppingTheRelayClosesTheConnectionWithoutAClosingEvent) {
  auto client = connect();
  RelaySender sender = connected();
  // Aborting sends no RelayClosed, removes the socket file, and leaves the held sender refusing
  // with Closed.
  relay.reset();
  EXPECT_FALSE(verdanook::testing::exists(path));
  EXPECT_TRUE(client.wait_closed(kPatience));
  EXPECT_TRUE(harness.drain(kQuiet).empty());
  EXPECT_EQ(sender.try_send(RelayMessage{kPlanet, std::vector<uint8_t>(32)}), Handoff::Closed);
}

TEST_F(RelayFixture, AFullConnectionChannelRefusesMoreWithoutWaiting) {
  auto client = connect();
  RelaySender sender = connected();
  // The client reads nothing: the socket buffer fills, then the channel.
  size_t accepted = 0;
  const std::vector<uint8_t> datagram(2048, 0x03);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // try_send never waits, so a full channel must stop this loop well before the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (sender.try_send(RelayMessage{kPlanet, datagram}) != Handoff::Queued) break;
    ++accepted;
  }
  // A lone source is promised at least half the queue; more may fit because the writer also moves
  // messages into the socket buffer.
  EXPECT_GE(accepted, kRelayChannelCapacity / 2);  // a source alone: half the queue
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
}

}  // namespace
}  // namespace verdanook::network::daemon
