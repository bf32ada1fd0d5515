#include "common/os_error.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/quote.h"
#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

TEST(OsErrorText, StrerrorThenNumber) {
  for (int code : {ENOENT, EEXIST, EACCES, EINVAL, ENOSYS, 9999}) {
    EXPECT_EQ(os_error_text(code), std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
  }
}

TEST(IoError, Descriptions) {
  testing::TempDir tmp;
  const std::string path = tmp / "it's\xFF.tmp";
  EXPECT_EQ(IoError::from_errno(ENOENT).message(), os_error_text(ENOENT));
  EXPECT_EQ(IoError::at_path(EEXIST, path).message(), os_error_text(EEXIST) + " at path " + quote_path(path));
  EXPECT_EQ(IoError::own("archive is truncated").message(), "archive is truncated");
}

TEST(IoError, LastTakesErrno) {
  testing::TempDir tmp;
  ASSERT_LT(::open((tmp / "missing").c_str(), O_RDONLY | O_CLOEXEC), 0);
  const IoError e = IoError::last();
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.message(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace verdanook::common
