#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"
#include "common/fs_sys.h"
#include "common/unique_fd.h"

namespace verdanook::common {

std::expected<std::string, IoError> read_regular_file(std::string_view path, uint64_t limit) {
  if (has_nul(path)) return std::unexpected(IoError::from_errno(EINVAL));
  const std::string name(path);
  // Non-blocking so that opening a FIFO with no writer returns at once; the
  // flag changes nothing for the regular file that is then read.
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError{0, std::string(kNotRegularFile), name});
  auto out = read_at_most(fd.get(), limit);
  if (!out && out.error().code == 0) out.error().path = name;
  return out;
}

std::expected<std::string, IoError> read_at_most(int fd, uint64_t limit) {
  const auto too_large = [&] {
    return std::unexpected(IoError::own(std::string(kFileTooLarge) + std::to_string(limit) + " bytes"));
  };
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    // One byte past the limit is enough to see a file that grew too large.
    const uint64_t left = limit - out.size();
    const size_t want = left < sizeof buffer ? static_cast<size_t>(left) + 1 : sizeof buffer;
    auto n = read_some(fd, buffer, want);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return out;
    out.append(buffer, *n);
    if (out.size() > limit) return too_large();
  }
}

}  // namespace verdanook::common
