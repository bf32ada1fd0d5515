#include "common/channel.h"

#include <gtest/gtest.h>

#include <thread>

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
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_FALSE(tx.send(2)); });
  std::this_thread::sleep_for(20ms);
  rx.reset();
  sender.join();
}

TEST(Channel, UnboundedTakesAnyNumberInOrder) {
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(*rx.try_recv().value, i);
}

}  // namespace
}  // namespace verdanook::common
