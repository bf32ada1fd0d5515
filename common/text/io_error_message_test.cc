/*
 * Checks IoError::message in three forms: an errno code alone, a code followed by a path quoted by
 * quote_path, and an own text shown unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/os_error.h"
#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

TEST(IoError, Descriptions) {
  testing::TempDir tmp;
  // The single quote and the ill-formed byte make the path show both the \' and the \xFF escapes.
  const std::string path = tmp / "it's\xFF.tmp";
  EXPECT_EQ(IoError::from_errno(ENOENT).message(),
            "No such file or directory (os error " + std::to_string(ENOENT) + ")");
  EXPECT_EQ(IoError::at_path(EEXIST, path).message(),
            "File exists (os error " + std::to_string(EEXIST) + ") at path \"" + tmp.path() + "/it\\'s\\xFF.tmp\"");
  EXPECT_EQ(IoError::own("archive is truncated").message(), "archive is truncated");
}

}  // namespace
}  // namespace verdanook::common
