#include <gtest/gtest.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/text/quote.h"
#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

TEST(IoError, Descriptions) {
  testing::TempDir tmp;
  const std::string path = tmp / "it's\xFF.tmp";
  EXPECT_EQ(IoError::from_errno(ENOENT).message(), os_error_text(ENOENT));
  EXPECT_EQ(IoError::at_path(EEXIST, path).message(), os_error_text(EEXIST) + " at path " + quote_path(path));
  EXPECT_EQ(IoError::own("archive is truncated").message(), "archive is truncated");
}

}  // namespace
}  // namespace verdanook::common
