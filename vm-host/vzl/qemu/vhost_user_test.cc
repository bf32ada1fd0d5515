/*
 * Tests the reader and the session against FakeFrontEnd over a socket pair. The reader tests feed
 * a message in pieces, with a descriptor and a following message. They also feed headers and
 * descriptor counts the reader must refuse. The session tests check configuration reads and
 * refusals answered through REPLY_ACK. A table of malformed or unserved requests, each given to a
 * fresh session, must return an error. Helpers build raw headers and configuration accesses, and
 * messages whose descriptors are duplicated so the message owns its own copies.
 */
#include "vm-host/vzl/qemu/vhost_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "vm-host/vzl/qemu/test_front_end.h"
#include "vm-host/vzl/qemu/vhost_session.h"
#include "vm-host/vzl/qemu/vsock_limits.h"

namespace verdanook::vzl::qemu {
namespace {

using testing::FakeFrontEnd;

// Writes a raw header in wire order, so tests can send versions, flags and sizes the reader must
// refuse.
std::vector<uint8_t> header(uint32_t request, uint32_t flags, uint32_t size) {
  std::vector<uint8_t> h(kVhostHeaderSize);
  common::store_le32(h.data(), request);
  common::store_le32(h.data() + 4, flags);
  common::store_le32(h.data() + 8, size);
  return h;
}

// Fails unless the socket takes every byte in one send. ASSERT in a void helper only returns from
// the helper.
void write(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

class VhostReaderTest : public ::testing::Test {
 protected:
  // ours is the front-end socket the test writes to; theirs is the device end the reader reads
  // from.
  int ours() { return fake_.socket(); }
  int theirs() { return device_.get(); }
  FakeFrontEnd fake_;
  common::UniqueFd device_ = fake_.takeDeviceEnd();
  VhostMessageReader reader_;
};

TEST_F(VhostReaderTest, AssemblesAMessageThatArrivesInPieces) {
  // With the device end non-blocking and nothing sent, read gives an empty optional rather than an
  // error.
  ASSERT_EQ(::fcntl(theirs(), F_SETFL, O_NONBLOCK), 0);
  auto first = reader_.read(theirs());
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first) << "nothing sent yet";

  const auto h = header(12, kVhostVersion, 8);
  // Five of the twelve header bytes, not enough for a message.
  write(ours(), {h.begin(), h.begin() + 5});
  auto partial = reader_.read(theirs());
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);

  // The rest of the header with a descriptor, then the payload; then the
  // next message, which the reader must leave alone.
  common::UniqueFd event(::eventfd(0, EFD_CLOEXEC));
  // The last seven header bytes arrive with an eventfd, which the reader must hold until the
  // 8-byte payload completes the message.
  fake_.sendBytes(std::vector<uint8_t>(h.begin() + 5, h.end()), {event.get()});
  partial = reader_.read(theirs());
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial) << "no payload yet";
  write(ours(), {1, 0, 0, 0, 0, 0, 0, 0});
  // A second header follows in the same stream. It stays queued because the reader asks only for
  // the first message's remaining bytes.
  write(ours(), header(3, kVhostVersion, 0));
  auto whole = reader_.read(theirs());
  ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error().message());
  EXPECT_EQ((*whole)->request, 12u);
  EXPECT_EQ((*whole)->payload.size(), 8u);
  ASSERT_EQ((*whole)->fds.size(), 1u);
  // Descriptors must arrive close-on-exec.
  EXPECT_EQ(::fcntl((*whole)->fds[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto next = reader_.read(theirs());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->request, 3u);
  EXPECT_TRUE((*next)->fds.empty());
}

// Each case gets a fresh front-end, shuts its write side and reads up to three times. Each case
// must end in an error, and only the truncated header reports a peer close.
TEST_F(VhostReaderTest, RefusesWhatItCannotBelieve) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t fds;
    bool peerClosed = false;  // the error is the front-end's close
  };
  const Case cases[] = {
      {"version 0", header(1, 0, 0), 0},
      {"version 2", header(1, 2, 0), 0},
      {"the reply flag", header(1, kVhostVersion | kVhostFlagReply, 0), 0},
      {"a payload past the bound", header(5, kVhostVersion, kMaxVhostPayload + 1), 0},
      {"a payload of 4 GiB", header(5, kVhostVersion, UINT32_MAX), 0},
      {"too many descriptors", header(5, kVhostVersion, 0), kMaxVhostFds + 1},
      {"the end mid-header", {1, 0, 0}, 0, true},
  };
  for (const Case& c : cases) {
    FakeFrontEnd fake;
    common::UniqueFd device = fake.takeDeviceEnd();
    std::vector<common::UniqueFd> held;
    std::vector<int> fds;
    for (size_t i = 0; i < c.fds; ++i) {
      held.emplace_back(::eventfd(0, EFD_CLOEXEC));
      fds.push_back(held.back().get());
    }
    if (c.fds) {
      // Here kMaxVhostFds + 1 descriptors ride with a header that has no payload, more than the
      // reader's control buffer holds.
      fake.sendRaw(1, kVhostVersion, {}, fds);
    } else {
      write(fake.socket(), c.bytes);
    }
    ::shutdown(fake.socket(), SHUT_WR);  // the end of input is an error too, never a wait
    VhostMessageReader reader;
    Result<std::optional<VhostMessage>> got = std::optional<VhostMessage>();
    // Reads until an error or a message, at most three times. A reader that merely waited would
    // leave got empty and fail the expectation.
    for (int i = 0; i < 3 && got && !*got; ++i) got = reader.read(device.get());
    EXPECT_FALSE(got) << c.name;
    EXPECT_EQ(reader.peerClosed(), c.peerClosed) << c.name;
  }
}

// The session, answering on a socketpair.
class VhostSessionTest : public ::testing::Test {
 protected:
  Result<void> handle(VhostRequest request, std::vector<uint8_t> payload = {}, std::vector<int> fds = {},
                      uint32_t flags = kVhostVersion) {
    VhostMessage m{static_cast<uint32_t>(request), flags, std::move(payload), {}};
    // Each descriptor is duplicated so the message closes its copy while the test keeps the
    // original.
    for (int fd : fds) m.fds.emplace_back(::dup(fd));
    return session_.handle(std::move(m), device_.get());
  }
  // The status REPLY_ACK answers `request` with.
  uint64_t ack(VhostRequest request, std::vector<uint8_t> payload = {}, std::vector<int> fds = {}) {
    EXPECT_TRUE(handle(request, std::move(payload), std::move(fds), kVhostVersion | kVhostFlagNeedReply));
    // The u64 status handle() just sent on the socket.
    return fake_.replyU64();
  }
  std::vector<uint8_t> configAccess(uint32_t offset, uint32_t size, uint32_t flags) {
    // The data bytes are filled with 0xee so the payload has the exact length decodeConfigAccess
    // requires.
    std::vector<uint8_t> p(kVhostConfigHeaderSize + size, 0xee);
    common::store_le32(p.data(), offset);
    common::store_le32(p.data() + 4, size);
    common::store_le32(p.data() + 8, flags);
    return p;
  }

  FakeFrontEnd fake_;
  common::UniqueFd device_ = fake_.takeDeviceEnd();
  // Every byte of this cid differs, so an offset or order mistake in a configuration reply shows
  // up.
  VhostSession session_{0x1122334455667788, testing::kMemorySize};
};

TEST_F(VhostSessionTest, AnswersConfigurationReadsWithTheGuestsContextId) {
  // CONFIG and REPLY_ACK are negotiated first. The acks at the end of the test depend on
  // REPLY_ACK.
  ASSERT_TRUE(handle(VhostRequest::setProtocolFeatures, FakeFrontEnd::u64(kOfferedProtocolFeatures)));
  struct Case {
    uint32_t offset, size;
    std::vector<uint8_t> bytes;  // empty with refused: the protocol's "no"
    bool refused;
  };
  // {8,0} is an empty read at the end and is answered. {4,8} runs past the end and {9,0} starts
  // past it, so both are refused. {0,256} is the largest size the decoder takes but exceeds the
  // configuration.
  const Case cases[] = {
      {0, 8, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, false},
      {4, 4, {0x44, 0x33, 0x22, 0x11}, false},
      {8, 0, {}, false},
      {4, 8, {}, true},
      {9, 0, {}, true},
      {0, 256, {}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(handle(VhostRequest::getConfig, configAccess(c.offset, c.size, 1)));
    auto r = fake_.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request, static_cast<uint32_t>(VhostRequest::getConfig));
    EXPECT_EQ(r->flags, kVhostVersion | kVhostFlagReply);
    if (c.refused) {
      EXPECT_TRUE(r->payload.empty()) << c.offset << "+" << c.size;
      continue;
    }
    ASSERT_EQ(r->payload.size(), kVhostConfigHeaderSize + c.size);
    EXPECT_EQ(common::load_le32(r->payload.data()), c.offset);
    EXPECT_EQ(common::load_le32(r->payload.data() + 4), c.size);
    EXPECT_EQ(common::load_le32(r->payload.data() + 8), 1u);
    EXPECT_EQ(std::vector<uint8_t>(r->payload.begin() + kVhostConfigHeaderSize, r->payload.end()), c.bytes);
  }
  // Read-only: a write is refused, and the session goes on.
  EXPECT_EQ(ack(VhostRequest::setConfig, configAccess(0, 8, 0)), 1u);
  // SET_OWNER acks 0 afterwards, showing the refused write did not end the session.
  EXPECT_EQ(ack(VhostRequest::setOwner), 0u);
}

TEST_F(VhostSessionTest, RefusalsItSurvivesAreAnsweredNonZero) {
  ASSERT_TRUE(handle(VhostRequest::setProtocolFeatures, FakeFrontEnd::u64(kOfferedProtocolFeatures)));
  // Size 100 is refused with status 1 and 64 then accepted, the session going on after each.
  EXPECT_EQ(ack(VhostRequest::setVringNum, FakeFrontEnd::state(0, 100)), 1u) << "not a power of two";
  EXPECT_EQ(ack(VhostRequest::setVringNum, FakeFrontEnd::state(0, 64)), 0u);
  EXPECT_EQ(ack(VhostRequest::setMemTable, fake_.memoryTable(), {fake_.memfd()}), 0u);

  // A kick before the ring's addresses: it cannot start.
  common::UniqueFd kick(::eventfd(0, EFD_CLOEXEC));
  // The kick is accepted, but its ring has no addresses and cannot start, so the ack is 1 and the
  // session stays not ready.
  EXPECT_EQ(ack(VhostRequest::setVringKick, FakeFrontEnd::u64(0), {kick.get()}), 1u);
  EXPECT_FALSE(session_.ready());
}

TEST_F(VhostSessionTest, MalformedOrUnservedRequestsEndTheSession) {
  common::UniqueFd event(::eventfd(0, EFD_CLOEXEC));
  // A front-end whose memfd is not sealed, for the table that must be refused.
  FakeFrontEnd unsealed(false);
  int pipe[2];
  // Pipe ends, to be passed where an eventfd is required.
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  common::UniqueFd pipeRead(pipe[0]), pipeWrite(pipe[1]);
  struct Case {
    const char* name;
    uint32_t request;
    std::vector<uint8_t> payload;
    std::vector<int> fds;
  };
  // Request numbers are raw so unserved ones (6, 17, 99) can be sent. For 12, 13 and 14 (kick,
  // call, error), u64(1) names ring 1 with a descriptor.
  const std::vector<Case> cases = {
      {"an unknown request", 99, {}, {}},
      {"the dirty log, never offered", 6, FakeFrontEnd::u64(0), {}},
      {"the queue count, without MQ", 17, {}, {}},
      {"a payload where none belongs", 1, FakeFrontEnd::u64(0), {}},
      {"a short u64", 2, {1, 2, 3, 4}, {}},
      {"a feature not offered (indirect descriptors)", 2, FakeFrontEnd::u64(uint64_t{1} << 28), {}},
      {"a feature not offered (event index)", 2, FakeFrontEnd::u64(uint64_t{1} << 29), {}},
      {"a protocol feature not offered (MQ)", 16, FakeFrontEnd::u64(1), {}},
      {"ring 2 (the event queue stays in QEMU)", 8, FakeFrontEnd::state(2, 64), {}},
      {"ring 255", 18, FakeFrontEnd::state(255, 1), {}},
      {"enable 2", 18, FakeFrontEnd::state(0, 2), {}},
      {"a kick to be polled", 12, FakeFrontEnd::u64(kVhostVringNoFd), {}},
      {"a kick without its descriptor", 12, FakeFrontEnd::u64(0), {}},
      {"a call with two descriptors", 13, FakeFrontEnd::u64(0), {event.get(), event.get()}},
      {"unknown bits beside the ring index", 13, FakeFrontEnd::u64(0x200), {event.get()}},
      {"a memory table of nine regions", 5, std::vector<uint8_t>(8 + 9 * 32, 0), {}},
      {"a memory table shorter than its count", 5, {2, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"a memory table without its descriptor", 5, fake_.memoryTable(), {}},
      {"a configuration access longer than its payload", 24, {0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}, {}},
      // QEMU does not get to try another table, nor to pass anything but
      // an eventfd (the device's tests try each kind).
      {"a memory table not sealed against shrinking", 5, fake_.memoryTable(), {unsealed.memfd()}},
      {"a memory table longer than its file", 5, fake_.memoryTable(testing::kMemorySize + 4096), {fake_.memfd()}},
      {"a memory table past the moon's memory and the margin",
       5,
       fake_.memoryTable(testing::kMemorySize + kSharedMemoryMargin + 4096),
       {fake_.memfd()}},
      {"a pipe for a call", 13, FakeFrontEnd::u64(0), {pipeWrite.get()}},
      {"a memfd for an error", 14, FakeFrontEnd::u64(1), {fake_.memfd()}},
      {"a pipe for a kick", 12, FakeFrontEnd::u64(1), {pipeRead.get()}},
  };
  for (const Case& c : cases) {
    // A fresh session per case, so each case fails on its single message without state from an
    // earlier one.
    VhostSession session(3, testing::kMemorySize);
    VhostMessage m{c.request, kVhostVersion, c.payload, {}};
    for (int fd : c.fds) m.fds.emplace_back(::dup(fd));
    EXPECT_FALSE(session.handle(std::move(m), device_.get())) << c.name;
  }
}

}  // namespace
}  // namespace verdanook::vzl::qemu
