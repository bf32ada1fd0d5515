/*
 * Checks run_guarded's status and line for a normal return and for each kind of thrown value. The
 * error descriptor is the writing end of a pipe, and everything written is read back after the
 * guard returns.
 */
#include "common/main_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace verdanook::common {
namespace {

// The guard's line, read back from a pipe standing in for stderr.
std::string guarded_line(int (*body)(), int* status) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  UniqueFd reader(fds[0]), writer(fds[1]);
  *status = run_guarded("prog: ", 7, body, writer.get());
  // Closing the writing end first is needed: read returns 0 only once no writer is open, and would
  // block otherwise.
  writer.reset();
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(RunGuarded, AnEscapedExceptionIsOneLineAndTheFailureStatus) {
  struct Case {
    const char* name;
    int (*body)();
    int status;
    std::string line;
  } cases[] = {
      {"returns", [] { return 3; }, 3, ""},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, 7,
       "prog: Cannot allocate memory (os error " + std::to_string(ENOMEM) + ")\n"},
      {"library exception", []() -> int { throw std::runtime_error("bad input"); }, 7, "prog: bad input\n"},
      {"anything else", []() -> int { throw 42; }, 7, "prog: unexpected exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -1 matches neither expected status, 3 or 7, so an unset value cannot pass.
    int status = -1;
    EXPECT_EQ(guarded_line(c.body, &status), c.line);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace verdanook::common
