/*
 * Passes each write to common::write_all on the descriptor and returns its result unchanged.
 */
#include "workspace/stream.h"

#include "common/fd_io.h"

namespace verdanook::workspace {

std::expected<void, common::IoError> FdSink::write_all(const char* data, size_t size) {
  return common::write_all(fd_, std::string_view(data, size));
}

}  // namespace verdanook::workspace
