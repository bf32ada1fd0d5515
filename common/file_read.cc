#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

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
  if (!fd) return std::unexpected(IoError::at_path(errno, name));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::at_path(errno, name));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError{0, std::string(kNotRegularFile), name});
  auto out = read_at_most(fd.get(), limit);
  if (!out) out.error().path = name;
  return out;
}

std::expected<std::string, IoError> read_at_most(int fd, uint64_t limit) {
  const auto too_large = [&] {
    return std::unexpected(IoError::own(std::string(kFileTooLarge) + std::to_string(limit) + " bytes"));
  };
  std::string out;
  uint64_t chunk = 65536;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
    // Room for the whole file and one byte more, to see it end or grow.
    chunk = std::max<uint64_t>(chunk, static_cast<uint64_t>(st.st_size) + 1);
  }
  // What may still be read: up to one byte past the limit, which is enough
  // to see a file that grew too large.
  const auto beyond = [&](uint64_t held) { return limit - held < UINT64_MAX ? limit - held + 1 : UINT64_MAX; };
  out.reserve(static_cast<size_t>(std::min(chunk, beyond(0))));
  std::optional<IoError> failed;
  for (;;) {
    const size_t old = out.size();
    // Full: grow by a chunk or by what is held, whichever is more.
    if (out.capacity() == old) {
      out.reserve(old + static_cast<size_t>(std::min(std::max<uint64_t>(chunk, old), beyond(old))));
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.capacity() - old, beyond(old)));
    size_t got = 0;
    // Straight into the string's free room: no bounce buffer, no zero fill.
    out.resize_and_overwrite(old + want, [&](char* p, size_t) {
      auto n = read_some(fd, p + old, want);
      if (!n) {
        failed = std::move(n).error();
        return old;
      }
      got = *n;
      return old + *n;
    });
    if (failed) return std::unexpected(std::move(*failed));
    if (got == 0) return out;
    if (out.size() > limit) return too_large();
  }
}

}  // namespace verdanook::common
