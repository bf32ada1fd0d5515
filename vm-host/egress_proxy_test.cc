/*
 * Runs the proxy against a fake moon and a real Unix listener. The Egress fixture creates the
 * proxy on the fixture's queue and reads its bridge count there too. The tests cover path checks,
 * a half-closed round trip, the 64-bridge cap and refusal when the server's backlog is full.
 */
#include "vm-host/egress_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/support/sockets.h"
#include "tests/support/testing.h"
#include "vm-host/constants.h"
#include "vm-host/test_moon_fixture.h"

namespace verdanook::vm_host {
namespace {

using common::UniqueFd;
using verdanook::testing::accept_within;
using verdanook::testing::ends_without_data;
using verdanook::testing::kPatience;
using verdanook::testing::read_exactly;
using verdanook::testing::TempDir;
using verdanook::testing::unix_listen;
using verdanook::testing::wait_until;
using namespace std::chrono_literals;

struct Egress : testing::FakeMoon {
  TempDir dir;
  std::string path = dir / "egress.sock";
  std::shared_ptr<EgressProxy> proxy;

  Egress() {
    EXPECT_TRUE(start());
    // create runs on the queue because the proxy's map and listener are used only there.
    auto made = q.sync([&] { return EgressProxy::create(q.queue(), device(), path); });
    EXPECT_TRUE(made);
    if (made) proxy = *made;
  }
  // Hands the queue and the proxy to testing::stop_and_drain when each test ends.
  ~Egress() { testing::stop_and_drain(q, proxy); }

  size_t live() {
    return q.sync([&] { return proxy->connection_count(); });
  }
};

TEST(EgressProxy, RefusesPathsThatCannotNameTheEgressSocket) {
  testing::FakeMoon moon;
  // Refused: a relative path, an empty one, a 104-byte absolute path and one with an embedded NUL.
  // The 103-byte path below is accepted.
  for (const std::string& path :
       {std::string("egress.sock"), std::string(), "/" + std::string(103, 'e'), std::string("/tmp/e\0gress", 12)}) {
    auto made = moon.q.sync([&] { return EgressProxy::create(moon.q.queue(), moon.device(), path); });
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error().message(), "Invalid egress socket path");
  }
  // Nothing needs to listen there yet.
  EXPECT_TRUE(
      moon.q.sync([&] { return EgressProxy::create(moon.q.queue(), moon.device(), "/" + std::string(102, 'e')); }));
}

TEST(EgressProxy, BridgesAMoonConnectionToANewEgressConnection) {
  Egress e;
  UniqueFd server = unix_listen(e.path);
  auto guest = e.connect_from_guest(kEgressPort);
  ASSERT_TRUE(guest);
  UniqueFd egress = accept_within(server.get());
  ASSERT_TRUE(egress);
  ASSERT_TRUE(common::send_all(guest->get(), "GET / HTTP/1.1\r\n\r\n"));
  ::shutdown(guest->get(), SHUT_WR);
  // 18 is the byte length of the request, and 16 below is the byte length of the reply.
  EXPECT_EQ(read_exactly(egress.get(), 18), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ends_without_data(egress.get()));
  ASSERT_TRUE(common::send_all(egress.get(), "HTTP/1.1 204\r\n\r\n"));
  egress.reset();
  EXPECT_EQ(read_exactly(guest->get(), 16), "HTTP/1.1 204\r\n\r\n");
  EXPECT_TRUE(ends_without_data(guest->get()));
  // Once both directions have ended, the bridge's end callback erases it from the map.
  EXPECT_TRUE(wait_until([&] { return e.live() == 0; }));
}

TEST(EgressProxy, RefusesWhileNothingListensAtTheEgressSocket) {
  Egress e;
  EXPECT_FALSE(e.connect_from_guest(kEgressPort));
  EXPECT_EQ(e.live(), 0u);
}

TEST(EgressProxy, KeepsAtMostSixtyFourBridgesAndTakesANewOneWhenOneEnds) {
  Egress e;
  // A backlog of 256 keeps all 64 pending connects from failing on the server side, so only the
  // proxy's cap can refuse.
  UniqueFd server = unix_listen(e.path, 256);
  std::vector<UniqueFd> guests, egresses;
  for (size_t i = 0; i < kMaxEgressConnections; ++i) {
    auto guest = e.connect_from_guest(kEgressPort);
    ASSERT_TRUE(guest) << i;
    guests.push_back(std::move(*guest));
    egresses.push_back(accept_within(server.get()));
    ASSERT_TRUE(egresses.back());
  }
  EXPECT_FALSE(e.connect_from_guest(kEgressPort));
  // A zero-wait readable check on the listener shows that no connect was made for the refused
  // offer.
  EXPECT_FALSE(verdanook::testing::readable(server.get(), 0ms));  // the 65th never reached the server

  guests.front().reset();
  egresses.front().reset();
  // Closing both ends of one bridge frees a slot, and the next offer is then accepted.
  ASSERT_TRUE(wait_until([&] { return e.live() == kMaxEgressConnections - 1; }));
  EXPECT_TRUE(e.connect_from_guest(kEgressPort));
}

TEST(EgressProxy, AFullEgressBacklogRefusesWithoutHoldingTheMainQueue) {
  Egress e;
  // A server that never accepts: fill its backlog from outside.
  UniqueFd server = unix_listen(e.path, 1);
  std::vector<UniqueFd> queued;
  const auto address = common::unix_address(e.path);
  // With a backlog of 1, non-blocking connects start failing once the queue is full. The assertion
  // checks that this happened before 64 attempts.
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), address->get(), address->size()) != 0) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";

  // The offer runs on the main queue; a connect that waited for the server
  // would hold it (and this answer) until the server accepts, which it never does.
  auto done = std::make_shared<std::promise<bool>>();
  auto refused = done->get_future();
  // The callback gets no descriptor when the offer is refused. The bounded wait fails the test if
  // the main queue was held.
  e.fake->connectFromGuest(kEgressPort, [done](std::optional<UniqueFd> end) { done->set_value(!end); });
  ASSERT_EQ(refused.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(refused.get());
}

}  // namespace
}  // namespace verdanook::vm_host
