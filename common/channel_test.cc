#include "common/channel.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedRefusesWhenFullAndBothSidesSeeDisconnection) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Full);
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::Empty);
  Sender<int> copy = tx;
  tx.reset();
  EXPECT_TRUE(copy.send(3));
  copy.reset();
  // Queued values are still delivered after the last sender left.
  EXPECT_EQ(*rx.recv().value, 3);
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);

  auto [tx2, rx2] = channel<int>(1);
  rx2.reset();
  EXPECT_EQ(tx2.try_send(1), TrySend::Disconnected);
  EXPECT_FALSE(tx2.send(1));
}

TEST(Channel, ABlockedSenderIsReleasedWhenTheReceiverGoes) {
  namespace vt = verdanook::testing;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // Shared, so a sender stuck past the test touches nothing freed.
  struct Seen {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> sent{true};
  };
  auto seen = std::make_shared<Seen>();
  std::thread sender([seen, tx = std::move(tx)]() mutable {
    seen->tid = ::gettid();
    seen->sent = tx.send(2);
    seen->returned = true;
  });
  // The receiver goes only once the sender waits for room, not before it got there.
  EXPECT_TRUE(vt::wait_until([&] { return seen->tid != 0 && vt::thread_waits_on_futex(seen->tid); }));
  EXPECT_FALSE(seen->returned);
  rx.reset();
  if (!vt::wait_until([&] { return seen->returned.load(); })) {
    sender.detach();
    FAIL() << "the sender still waits after the receiver went";
  }
  sender.join();
  EXPECT_FALSE(seen->sent);
}

TEST(Channel, UnboundedTakesAnyNumberInOrder) {
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(*rx.try_recv().value, i);
}

}  // namespace
}  // namespace verdanook::common
