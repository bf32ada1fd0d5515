// Whole writes and interrupted-safe reads on file descriptors, and the byte
// sources that stream into the object store and the archive reader.
//
// Every call here retries EINTR and nothing else: the first real failure is
// returned as an IoError from errno. A write is complete or fails; a call
// that takes no bytes is EPIPE, so no loop can spin. None of them owns the
// descriptor. Any thread may call them on a descriptor it may use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::common {

// Writes all of `data` to `fd`.
std::expected<void, IoError> write_all(int fd, std::string_view data);

// One read(2) of up to `size` bytes: the count read, 0 at the end.
std::expected<size_t, IoError> read_some(int fd, char* buffer, size_t size);

// The loop write_all and send_all share; `put` makes one write(2)-like call.
using PutCall = ssize_t (*)(int fd, const char* data, size_t size);
std::expected<void, IoError> put_all(int fd, std::string_view data, PutCall put);

// Any byte source: read(buffer, size) returns the count read (0 at the end)
// or an IoError.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::expected<size_t, IoError> read(char* buffer, size_t size) = 0;
};

// Reads a descriptor it does not own, one read_some per call.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::expected<size_t, IoError> read(char* buffer, size_t size) override { return read_some(fd_, buffer, size); }

 private:
  int fd_;
};

// Reads from memory it does not own.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
  std::expected<size_t, IoError> read(char* buffer, size_t size) override;

 private:
  std::string_view rest_;
};

}  // namespace verdanook::common
