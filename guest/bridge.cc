#include "guest/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <new>
#include <thread>

#include "common/socket_io.h"
#include "guest/limits.h"

namespace verdanook::guest::bridge {
namespace {

using common::IoError;
using common::UniqueFd;

std::expected<void, IoError> copy_once(int from, int to, size_t buffer_size) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[buffer_size]);
  if (!buffer) return std::unexpected(IoError::from_errno(ENOMEM));
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), buffer_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) return {};
    if (auto w = common::send_all(to, std::string_view(buffer.get(), static_cast<size_t>(n))); !w) return w;
  }
}

// One direction, with the shutdowns that tell the other direction.
std::expected<void, IoError> copy(int from, int to, size_t buffer_size) {
  auto result = copy_once(from, to, buffer_size);
  if (result) {
    ::shutdown(to, SHUT_WR);
  } else {
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }
  return result;
}

std::expected<UniqueFd, IoError> duplicate(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(IoError::last());
  return copy;
}

}  // namespace

std::expected<void, IoError> forward(UniqueFd a, UniqueFd b) {
  return forward_with_buffer(std::move(a), std::move(b), kBridgeBufferSize);
}

std::expected<void, IoError> forward_with_buffer(UniqueFd a, UniqueFd b, size_t buffer_size) {
  auto a2 = duplicate(a.get());
  if (!a2) return std::unexpected(a2.error());
  auto b2 = duplicate(b.get());
  if (!b2) return std::unexpected(b2.error());

  std::optional<std::expected<void, IoError>> helper_result;
  std::thread helper;
  try {
    helper = std::thread([&helper_result, buffer_size, from = std::move(*b2), to = std::move(*a2)]() mutable {
      try {
        helper_result = copy(from.get(), to.get(), buffer_size);
      } catch (...) {
        // helper_result stays empty: reported as a failed thread below
      }
      from.reset();
      to.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  auto own = copy(a.get(), b.get(), buffer_size);
  helper.join();
  if (!own) return own;
  if (!helper_result) return std::unexpected(IoError::own("socket forwarding thread failed"));
  return *helper_result;
}

}  // namespace verdanook::guest::bridge
