#include "common/os_error.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

TEST(OsErrorText, StrerrorThenNumber) {
  for (int code : {ENOENT, EEXIST, EACCES, EINVAL, ENOSYS, 9999}) {
    EXPECT_EQ(os_error_text(code), std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
  }
}

TEST(IoError, LastTakesErrno) {
  testing::TempDir tmp;
  ASSERT_LT(::open((tmp / "missing").c_str(), O_RDONLY | O_CLOEXEC), 0);
  const IoError e = IoError::last();
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_FALSE(e.path);
}

TEST(IoError, FailureShorthands) {
  EXPECT_EQ(os_failure(EACCES).error().code, EACCES);
  errno = ENOTDIR;
  EXPECT_EQ(last_os_failure().error().code, ENOTDIR);
}

}  // namespace
}  // namespace verdanook::common
