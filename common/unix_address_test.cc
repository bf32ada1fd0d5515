/*
 * Tests the address builder in two ways. A table of paths is checked for acceptance, error code
 * and terminating zero. A real socket is then bound, listened on and connected to at a path in a
 * temporary directory.
 */
#include "common/unix_address.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

TEST(UnixAddress, HoldsThePathWithItsZeroOrRefusesIt) {
  // A path of field-1 bytes just fits with its zero, while one of field bytes is refused.
  const size_t field = sizeof(sockaddr_un{}.sun_path);
  const struct {
    std::string path;
    int error;  // 0: accepted
  } cases[] = {
      {"/run/x.sock", 0},
      {"relative.sock", 0},
      {std::string(field - 1, 'p'), 0},
      {std::string(field, 'p'), ENAMETOOLONG},
      {std::string("/tmp/a\0b", 8), EINVAL},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto address = unix_address(c.path);
    if (c.error != 0) {
      ASSERT_FALSE(address) << c.path.size();
      EXPECT_EQ(address.error().code, c.error);
      continue;
    }
    ASSERT_TRUE(address) << c.path.size();
    EXPECT_EQ(address->storage.sun_family, AF_UNIX);
    // Building a std::string stops at the first zero, so this also shows that nothing beyond the
    // path was copied; for the empty path it relies on sun_path[0] being zero.
    EXPECT_EQ(std::string(address->storage.sun_path), c.path);
    EXPECT_EQ(address->storage.sun_path[c.path.size()], '\0');
  }
}

TEST(UnixAddress, BindsAndConnectsARealSocket) {
  verdanook::testing::TempDir dir;
  auto address = unix_address(dir / "s.sock");
  ASSERT_TRUE(address);
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(server.get(), address->get(), address->size()), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  EXPECT_TRUE(verdanook::testing::exists(dir / "s.sock"));
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The connect succeeds with the length of the whole structure, the same length the bind used.
  EXPECT_EQ(::connect(client.get(), address->get(), address->size()), 0);
}

}  // namespace
}  // namespace verdanook::common
