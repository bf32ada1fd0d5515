#include "network/daemon/link.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "common/unix_address.h"
#include "network/daemon/testing/event_harness.h"
#include "network/daemon/testing/fake_vm_host.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon {
namespace {

using std::chrono::milliseconds;
using testing::EventHarness;
using testing::FakeVmHost;
using testing::ReadEnd;
using verdanook::testing::kPatience;
using verdanook::testing::TempDir;

// Long enough for a wrong event to show up on an idle machine; absence
// checks only, so a slow machine can make them miss a fault but never fail.
constexpr milliseconds kQuiet{150};

const ZuziLease kLease{*common::Uuid::parse("00000000-0000-4000-8000-000000000001"), 1,
                       *common::Uuid::parse("00000000-0000-4000-8000-000000000002")};

std::vector<uint8_t> frame_of(size_t size, uint8_t fill = 0x5A) {
  std::vector<uint8_t> frame(size, fill);
  frame[0] = static_cast<uint8_t>(size);
  return frame;
}

std::vector<uint8_t> be32(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

std::vector<uint8_t> message_of(const std::vector<uint8_t>& frame) {
  auto message = be32(static_cast<uint32_t>(frame.size()));
  message.insert(message.end(), frame.begin(), frame.end());
  return message;
}

template <class T>
T* as(std::optional<Event>& event) {
  return event ? std::get_if<T>(&*event) : nullptr;
}

// ---- the reading loop on its own, over a socket pair --------------------

struct ReadCase {
  const char* name;
  std::vector<uint8_t> stream;          // everything the moon writes, then it closes
  std::vector<size_t> frames;           // sizes of the frames delivered, in order
  std::optional<std::string> failure;   // the loop's error text, if it ends with one
};

TEST(LinkReadingLoop, DeliversFramesInBoundsAndStopsAtTheFirstBadLength) {
  auto concat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::string invalid(kInvalidLinkFrame);
  const std::vector<ReadCase> cases = {
      {"empty stream", {}, {}, std::nullopt},
      {"stream ends inside a prefix", {0, 0}, {}, std::nullopt},
      {"smallest frame", message_of(frame_of(54)), {54}, std::nullopt},
      {"largest frame", message_of(frame_of(1294)), {1294}, std::nullopt},
      {"one below the smallest", be32(53), {}, invalid},
      {"one above the largest", be32(1295), {}, invalid},
      {"a huge length allocates nothing", be32(0xFFFFFFFF), {}, invalid},
      {"zero", be32(0), {}, invalid},
      {"frames before a bad length are delivered",
       concat({message_of(frame_of(60)), message_of(frame_of(70)), be32(1295), frame_of(54)}),
       {60, 70},
       invalid},
      {"stream ends inside a frame", concat({be32(100), frame_of(99)}), {}, "eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = std::make_shared<const LinkOrigin>(LinkOrigin{"/l/nic.sock", kLease, 7});
    auto run = testing::run_reading_loop(c.stream, [&](UnixSocket& socket, const EventSender& events) {
      return read_link_frames(socket, origin, events);
    });
    std::vector<size_t> delivered;
    for (auto& event : run.events) {
      auto* frame = std::get_if<LinkFrame>(&event);
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->link, origin);
      EXPECT_EQ(frame->frame.size(), frame->frame.capacity());
      EXPECT_EQ(frame->frame[0], static_cast<uint8_t>(frame->frame.size()));
      delivered.push_back(frame->frame.size());
    }
    EXPECT_EQ(delivered, c.frames);
    if (!c.failure) {
      EXPECT_TRUE(run.result.has_value()) << run.result.error().message();
    } else if (*c.failure == "eof") {
      EXPECT_FALSE(run.result.has_value());
    } else {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error().message(), *c.failure);
    }
  }
}

// ---- starting ------------------------------------------------------------

TEST(ListenerStart, RefusesAnythingButASocketAndLeavesItAlone) {
  EventHarness harness;
  TempDir dir;
  const std::string path = dir / "nic.sock";

  verdanook::testing::write_file(path, "keep me", 0600);
  auto started = Listener::start(harness.listener_executor(), path, kLease, harness.sender());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "network endpoint is occupied");
  EXPECT_EQ(verdanook::testing::read_file(path), "keep me");
  ASSERT_EQ(::unlink(path.c_str()), 0);

  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  started = Listener::start(harness.listener_executor(), path, kLease, harness.sender());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "network endpoint is occupied");
  ASSERT_EQ(::rmdir(path.c_str()), 0);

  // A symbolic link is not followed, even to a socket, and not removed.
  const std::string target = dir / "elsewhere.sock";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  started = Listener::start(harness.listener_executor(), path, kLease, harness.sender());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "network endpoint is occupied");
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(ListenerStart, ReplacesAStaleSocketAndMakesItPrivate) {
  EventHarness harness;
  TempDir dir;
  const std::string path = dir / "nic.sock";
  {
    // A socket file left behind by a process that died.
    common::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = common::unix_address(path);
    ASSERT_TRUE(address.has_value());
    ASSERT_EQ(::bind(stale.get(), address->get(), address->size()), 0);
  }
  ::umask(022);
  auto listener = Listener::start(harness.listener_executor(), path, kLease, harness.sender());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ(verdanook::testing::mode_of(path), 0600);

  auto moon = FakeVmHost::connect(path, kPatience);
  ASSERT_TRUE(moon.has_value()) << moon.error().message();
  auto event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkConnected>(event), nullptr);
}

TEST(ListenerStart, ReturnsTheSystemErrorWhenTheSocketCannotBeBound) {
  EventHarness harness;
  TempDir dir;
  // No such directory.
  auto started = Listener::start(harness.listener_executor(), dir / "missing/nic.sock", kLease, harness.sender());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), common::os_error_text(ENOENT));
  // Longer than any socket address holds.
  started = Listener::start(harness.listener_executor(), dir / std::string(200, 'n'), kLease, harness.sender());
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().code, 0);
}

// ---- connections ---------------------------------------------------------

struct LinkFixture : ::testing::Test {
  EventHarness harness;
  TempDir dir;
  std::string path = dir / "nic.sock";
  std::optional<Listener> listener;

  void SetUp() override {
    auto started = Listener::start(harness.listener_executor(), path, kLease, harness.sender());
    ASSERT_TRUE(started.has_value()) << started.error().message();
    listener.emplace(std::move(*started));
  }

  FakeVmHost connect() {
    auto moon = FakeVmHost::connect(path, kPatience);
    EXPECT_TRUE(moon.has_value());
    return std::move(*moon);
  }

  // The next event, which must be a LinkConnected of this listener.
  LinkSender connected() {
    auto event = harness.next_event(kPatience);
    auto* c = as<LinkConnected>(event);
    EXPECT_NE(c, nullptr);
    if (!c) return {};
    EXPECT_EQ(c->link->socket, path);
    EXPECT_EQ(c->link->lease, kLease);
    EXPECT_EQ(c->link->instance, listener->instance());
    return std::move(c->sender);
  }
};

TEST_F(LinkFixture, FramesTravelBothWaysUntilTheRoutingTaskDropsItsSender) {
  auto moon = connect();
  LinkSender sender = connected();
  ASSERT_TRUE(sender);

  const auto up = frame_of(54, 0x11);
  ASSERT_TRUE(moon.send_frame(up).has_value());
  auto event = harness.next_event(kPatience);
  auto* frame = as<LinkFrame>(event);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->frame, up);
  EXPECT_EQ(frame->link->instance, listener->instance());

  const auto down = frame_of(1294, 0x22);
  ASSERT_EQ(sender.try_send(down), Handoff::Queued);
  auto received = moon.read_frame(kPatience);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, down);

  // The last copy of the sender going ends the connection.
  LinkSender copy = sender;
  sender.reset();
  ASSERT_EQ(copy.try_send(down), Handoff::Queued);
  copy.reset();
  EXPECT_TRUE(moon.wait_closed(kPatience));
  event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkClosed>(event), nullptr);
  EXPECT_EQ(as<LinkClosed>(event)->link->instance, listener->instance());
}

TEST_F(LinkFixture, ABadLengthEndsOnlyThatConnection) {
  for (uint32_t bad : {53u, 1295u}) {
    SCOPED_TRACE(bad);
    auto moon = connect();
    LinkSender sender = connected();
    ASSERT_TRUE(moon.send_bytes(be32(bad)).has_value());
    EXPECT_TRUE(moon.wait_closed(kPatience));
    auto event = harness.next_event(kPatience);
    ASSERT_NE(as<LinkClosed>(event), nullptr);
    // Ended before announced; a frame for it is refused, not queued.
    EXPECT_FALSE(sender.is_open());
    EXPECT_EQ(sender.try_send(frame_of(60)), Handoff::Closed);
  }
  // The listener still serves.
  auto moon = connect();
  LinkSender sender = connected();
  ASSERT_TRUE(moon.send_frame(frame_of(80)).has_value());
  auto event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkFrame>(event), nullptr);
}

TEST_F(LinkFixture, ServesOneConnectionAtATime) {
  auto first = connect();
  LinkSender first_sender = connected();

  auto second = connect();  // waits in the backlog
  ASSERT_TRUE(second.send_frame(frame_of(90)).has_value());
  EXPECT_FALSE(harness.next_event(kQuiet).has_value());

  first.close();
  auto event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkClosed>(event), nullptr);
  LinkSender second_sender = connected();
  event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkFrame>(event), nullptr);
  EXPECT_EQ(as<LinkFrame>(event)->frame.size(), 90u);
  EXPECT_FALSE(first_sender.same_connection(second_sender));
}

TEST_F(LinkFixture, DroppingTheListenerClosesTheConnectionWithoutAClosingEvent) {
  auto moon = connect();
  LinkSender sender = connected();
  listener.reset();
  EXPECT_FALSE(verdanook::testing::exists(path));
  EXPECT_TRUE(moon.wait_closed(kPatience));
  EXPECT_TRUE(harness.drain(kQuiet).empty());
  EXPECT_EQ(sender.try_send(frame_of(60)), Handoff::Closed);
}

TEST_F(LinkFixture, TrafficBeyondItsShareIsDroppedButConnectionEventsWait) {
  auto moon = connect();
  LinkSender sender = connected();
  // Nobody takes events meanwhile: the connection's share fills, the rest is shed.
  const size_t sent = kEventChannelCapacity + 200;
  for (size_t i = 0; i < sent; ++i) ASSERT_TRUE(moon.send_frame(frame_of(54)).has_value());
  ASSERT_TRUE(moon.wait_consumed(kPatience));
  // The reader buffers what it read: it takes the next length from the
  // socket only once every frame before it was handed on or shed. With that
  // length consumed, nothing is left to arrive but the closing event.
  ASSERT_TRUE(moon.send_bytes(be32(54)).has_value());
  ASSERT_TRUE(moon.wait_consumed(kPatience));
  moon.close();

  size_t frames = 0;
  bool closed = false;
  while (auto event = harness.next_event(kPatience)) {
    if (as<LinkFrame>(event)) {
      ++frames;
      continue;
    }
    ASSERT_NE(as<LinkClosed>(event), nullptr);
    closed = true;
    break;
  }
  EXPECT_TRUE(closed);
  // Alone, one connection's share is half the channel; the rest is shed.
  EXPECT_EQ(frames, kEventChannelCapacity / 2);
}

TEST_F(LinkFixture, DroppingDoesNotWaitForATaskBlockedOnAFullChannel) {
  auto moon = connect();
  LinkSender sender = connected();
  size_t filled = 0;
  while (filled <= kEventChannelSlots && harness.sender().try_send(RelayClosed{})) ++filled;
  ASSERT_EQ(filled, kEventChannelSlots);
  moon.close();
  // The pump closes the frame channel right before the task starts waiting
  // to send LinkClosed into the full event channel.
  ASSERT_TRUE(verdanook::testing::wait_until([&] { return !sender.is_open(); }));

  const uint64_t dropped = listener->instance();
  listener.reset();  // must return although only this thread could make room
  EXPECT_FALSE(verdanook::testing::exists(path));
  // A closing event that was already waiting may still come through; it
  // names the dropped instance, which no live listener has.
  for (auto& event : harness.drain(kQuiet)) {
    if (auto* closed = std::get_if<LinkClosed>(&event)) {
      EXPECT_EQ(closed->link->instance, dropped);
    } else {
      EXPECT_TRUE(std::holds_alternative<RelayClosed>(event)) << event.index();
    }
  }
}

// Runs in a child process, since the descriptor limit is the whole process's.
bool accept_survives_running_out_of_descriptors() {
  EventHarness harness;
  TempDir dir;
  const std::string path = dir / "nic.sock";
  auto listener = Listener::start(harness.listener_executor(), path, kLease, harness.sender());
  if (!listener) return false;
  const auto address = common::unix_address(path);
  common::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!address || !client) return false;

  rlimit original{};
  if (::getrlimit(RLIMIT_NOFILE, &original) != 0) return false;
  const int next = ::dup(0);
  if (next < 0) return false;
  ::close(next);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(next);  // no descriptor left for accept
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
  if (::connect(client.get(), address->get(), address->size()) != 0) return false;
  // The listener meets EMFILE and must keep trying rather than give up.
  const bool early = harness.next_event(milliseconds(300)).has_value();
  if (::setrlimit(RLIMIT_NOFILE, &original) != 0) return false;
  auto event = harness.next_event(kPatience);
  return !early && as<LinkConnected>(event) != nullptr;
}

TEST(ListenerAccept, KeepsListeningAfterRunningOutOfDescriptors) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(accept_survives_running_out_of_descriptors() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ListenerInstance, ARestartedListenerIsToldApartFromTheOneBefore) {
  EventHarness harness;
  TempDir dir;
  const std::string path = dir / "nic.sock";
  auto first = Listener::start(harness.listener_executor(), path, kLease, harness.sender());
  ASSERT_TRUE(first.has_value());
  const uint64_t old_instance = first->instance();
  auto moon = FakeVmHost::connect(path, kPatience);
  ASSERT_TRUE(moon.has_value());
  auto event = harness.next_event(kPatience);
  ASSERT_NE(as<LinkConnected>(event), nullptr);
  {
    auto gone = std::move(*first);
  }

  auto second = Listener::start(harness.listener_executor(), path, kLease, harness.sender());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(second->instance(), old_instance);
  EXPECT_EQ(as<LinkConnected>(event)->link->instance, old_instance);
  EXPECT_EQ(second->socket(), path);
}

}  // namespace
}  // namespace verdanook::network::daemon
