#include "common/os_error.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

// The texts are the C library's; the numbers differ between systems, so
// they are not written out.
TEST(OsErrorText, StrerrorThenNumber) {
  struct Case {
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error " + std::to_string(ENOENT) + ")"},
      {EEXIST, "File exists (os error " + std::to_string(EEXIST) + ")"},
      {EACCES, "Permission denied (os error " + std::to_string(EACCES) + ")"},
      {EINVAL, "Invalid argument (os error " + std::to_string(EINVAL) + ")"},
      {ENOSYS, "Function not implemented (os error " + std::to_string(ENOSYS) + ")"},
      {9999, "Unknown error 9999 (os error 9999)"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_error_text(c.code), c.expected) << c.code;
}

// Known signals read as the C library describes them; any other number,
// real-time signals included, as "Signal N".
TEST(SignalDescription, SystemTextElseNumber) {
  const struct {
    int signal;
    std::string expected;
  } cases[] = {
      {SIGTERM, "Terminated"},  {SIGKILL, "Killed"},
      {SIGPIPE, "Broken pipe"}, {SIGRTMAX, "Signal " + std::to_string(SIGRTMAX)},
      {0, "Signal 0"},          {-1, "Signal -1"},
      {9999, "Signal 9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_description(c.signal), c.expected) << c.signal;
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
