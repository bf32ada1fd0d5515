// Writes a tar stream of regular files in the fixed layout of tar_format.h:
// identical entries always give identical bytes.
//
// Output goes through one copy buffer of kBufferSize bytes, flushed whenever
// it fills, so a pipe sees large writes whatever the entry sizes. The first
// failure of the sink or of a source is returned; the writer may then still
// be finished, which appends the end marker to whatever was written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "common/os_error.h"
#include "core/store.h"
#include "workspace/stream.h"
#include "workspace/tar_format.h"

namespace verdanook::workspace {

class TarWriter {
 public:
  static constexpr size_t kBufferSize = size_t{1} << 20;

  explicit TarWriter(ByteSink& out);

  // The header block of a regular file `name` (under 100 bytes) of `size`
  // bytes.
  static std::array<char, tar::kBlockSize> header(std::string_view name, uint64_t size);

  std::expected<void, common::IoError> add(std::string_view name, std::string_view data);
  // Copies exactly `size` bytes from `source`; a source that ends sooner is
  // an Io failure.
  std::expected<void, common::IoError> add(std::string_view name, uint64_t size, core::ObjectStore::Reader& source);
  // The end marker (two zero blocks), then everything buffered is written.
  std::expected<void, common::IoError> finish();

 private:
  std::expected<void, common::IoError> put(const char* data, size_t size);
  std::expected<void, common::IoError> pad(uint64_t size);
  std::expected<void, common::IoError> flush();

  ByteSink& out_;
  std::unique_ptr<char[]> buffer_;  // not zero-filled: only what was put goes out
  size_t used_ = 0;
};

}  // namespace verdanook::workspace
