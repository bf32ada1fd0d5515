#include "common/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "common/unique_fd.h"

namespace verdanook::common {
namespace {

using namespace std::chrono_literals;

// A reserve that leaves 20 of the free descriptors to take: ten pairs go,
// the eleventh is refused; closing them shows only at a count, and while
// short the reserve counts again only after its interval.
TEST(DescriptorReserve, KeepsItsReserveAndCountsAgainOnlyAfterItsInterval) {
  const auto free = free_descriptors();
  ASSERT_TRUE(free);
  if (*free == UINT64_MAX || *free < 64) GTEST_SKIP() << "no soft limit to keep a reserve under";
  DescriptorReserve reserve(*free - 20, 1h);
  const DescriptorReserve::Clock::time_point start{};
  std::vector<UniqueFd> held;
  int pairs = 0;
  for (; pairs < 100 && reserve.take(2, start); ++pairs) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    held.emplace_back(fds[0]);
    held.emplace_back(fds[1]);
  }
  EXPECT_EQ(pairs, 10);
  EXPECT_EQ(free_descriptors(), *free - 20);

  held.clear();
  EXPECT_FALSE(reserve.take(2, start + 59min)) << "counted again within the interval";
  EXPECT_TRUE(reserve.take(2, start + 1h));
}

}  // namespace
}  // namespace verdanook::common
