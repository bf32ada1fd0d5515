#include "guest/sandbox.h"

#include <unistd.h>

#include <cerrno>

#include "guest/limits.h"
#include "guest/thread.h"

namespace verdanook::guest::sandbox {

void DiagnosticBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    bytes_.append(bytes);
    if (bytes_.size() > kDiagnosticLimit) bytes_.erase(0, bytes_.size() - kDiagnosticLimit);
  } catch (...) {
    poisoned_ = true;
  }
}

std::expected<std::string, common::IoError> DiagnosticBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(common::IoError::own("sandbox diagnostic lock poisoned"));
  return bytes_;
}

void DiagnosticBuffer::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

namespace {

void read_diagnostics(common::UniqueFd pipe, const std::shared_ptr<DiagnosticBuffer>& buffer) {
  char chunk[kDiagnosticChunk];
  for (;;) {
    ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer->append(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

}  // namespace

std::expected<Sandbox, common::IoError> start(const std::vector<std::string>& argv) {
  common::SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = common::StreamMode::Null;
  options.stdout_mode = common::StreamMode::Null;
  options.stderr_mode = common::StreamMode::Pipe;
  auto child = common::spawn(options);
  if (!child) return std::unexpected(child.error());
  if (!child->stderr_fd) return std::unexpected(common::IoError::own("sandbox diagnostic stream unavailable"));
  auto buffer = std::make_shared<DiagnosticBuffer>();
  auto pipe = std::make_shared<common::UniqueFd>(std::move(child->stderr_fd));
  auto started = start_detached("sandbox-diagnostics", [pipe, buffer] { read_diagnostics(std::move(*pipe), buffer); });
  if (!started) return std::unexpected(started.error());
  return Sandbox{std::move(*child), std::move(buffer)};
}

}  // namespace verdanook::guest::sandbox
