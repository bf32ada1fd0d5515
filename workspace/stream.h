// Byte streams of the workspace tool: the sink that pack and the records are
// written to, and its descriptor-backed end for standard output and error.
// The sources are common::FdReader and common::BytesReader.
//
// Writes are complete or fail: a short write is continued, an interrupted
// one retried, and the first real failure (EPIPE on a closed pipe, ENOSPC on
// a full device) is returned, never a signal, since the tool ignores SIGPIPE.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "common/fd_io.h"
#include "common/os_error.h"

namespace verdanook::workspace {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, common::IoError> write_all(const char* data, size_t size) = 0;
  std::expected<void, common::IoError> write_all(std::string_view bytes) {
    return write_all(bytes.data(), bytes.size());
  }
};

// Writes straight to a descriptor it does not own.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  using ByteSink::write_all;
  std::expected<void, common::IoError> write_all(const char* data, size_t size) override;

 private:
  int fd_;
};

}  // namespace verdanook::workspace
