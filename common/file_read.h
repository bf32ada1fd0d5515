// Reading a whole input file named from outside, safely.
//
// The file must be a regular file (links followed): a FIFO, a device such as
// /dev/zero or a directory is refused without blocking or reading, because
// the open is non-blocking and the type is checked on the open descriptor.
// At most `limit` bytes are accepted; a larger file, or one that grows past
// the limit while read, is refused with no more than `limit + 1` bytes
// held. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::common {

// Own texts of the refusals. Every failure but a path holding NUL names the
// path (" at path '<path>'").
inline constexpr std::string_view kNotRegularFile = "Not a regular file";
inline constexpr std::string_view kFileTooLarge = "File is larger than the limit of ";  // + "<N> bytes"

// The whole content of the regular file at `path`. Fails with the system's
// error of open, fstat or read (EINVAL for a path holding NUL, which cannot
// be shown; EINTR is retried), or with one of the texts above.
std::expected<std::string, IoError> read_regular_file(std::string_view path, uint64_t limit);

// Everything `fd` yields until its end, when that is at most `limit` bytes;
// otherwise the too-large refusal (without a path), decided from the size of
// a regular file before reading, and for anything else after at most
// `limit + 1` bytes. The descriptor is not owned; EINTR is retried.
std::expected<std::string, IoError> read_at_most(int fd, uint64_t limit);

}  // namespace verdanook::common
