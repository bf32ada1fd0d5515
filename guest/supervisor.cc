#include "guest/supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "common/socket_io.h"
#include "common/unique_fd.h"
#include "common/unix_address.h"
#include "guest/limits.h"
#include "guest/sandbox.h"
#include "guest/sandbox_command.h"
#include "guest/sandbox_filter.h"
#include "guest/sandbox_request.h"

namespace verdanook::guest::sandbox {
namespace {

using common::IoError;
using common::UniqueFd;

std::expected<void, IoError> create_directories(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(IoError::from_errno(e));
  }
  return {};
}

std::expected<UniqueFd, IoError> listen_private(const std::string& path) {
  auto addr = common::unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  // 0600 from the first moment, not only after the chmod below. A stale file
  // makes bind fail: it is never removed.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd.get(), addr->get(), addr->size());
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(IoError::from_errno(bind_errno));
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(IoError::last());
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(IoError::last());
  return fd;
}

// The request window, or nullopt when the whole request took longer than
// kRequestTimeoutSeconds (a deadline for all of it, not for each read: a
// client trickling a byte at a time must not hold the supervisor).
std::expected<std::optional<std::string>, IoError> read_request(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestTimeoutSeconds);
  std::string received(kRequestLimit, '\0');
  size_t got = 0;
  while (got < kRequestLimit) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(IoError::last());
    if (ready == 0) return std::nullopt;
    ssize_t n = ::read(fd, received.data() + got, std::min(kRequestReadBuffer, kRequestLimit - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) break;
    size_t before = got;
    got += static_cast<size_t>(n);
    if (received.find('\n', before) < got) break;
  }
  received.resize(got);
  return std::string(request_window(received));
}

std::expected<std::string, IoError> status_of(std::optional<Sandbox>& sandbox) {
  if (!sandbox) return status_reply("", false);
  auto exited = sandbox->child.try_wait();
  if (!exited) return std::unexpected(exited.error());
  auto bytes = sandbox->diagnostics->snapshot();
  if (!bytes) return std::unexpected(bytes.error());
  return status_reply(*bytes, !exited->has_value());
}

// One exchange; an error ends the supervisor.
std::expected<void, IoError> serve(int conn, std::optional<Sandbox>& sandbox, const SupervisorSetup& setup) {
  auto window = read_request(conn);
  if (!window) return std::unexpected(window.error());
  if (!*window) return {};  // silent client: closed without a reply
  auto operation = decode_request(**window);
  if (!operation) return std::unexpected(operation.error());

  bool running = false;
  if (sandbox) {
    auto exited = sandbox->child.try_wait();
    if (!exited) return std::unexpected(exited.error());
    running = !exited->has_value();
  }

  std::string reply;
  switch (*operation) {
    case Operation::Start:
      if (!running) {
        // Whatever an earlier sandbox left behind goes first: one at a time.
        if (auto ended = end_all(nullptr); !ended) return std::unexpected(ended.error());
        auto filter = seccomp_filter();
        if (!filter) return std::unexpected(filter.error());
        auto started = start(setup.launch_command(), {filter->get()});
        if (!started) return std::unexpected(started.error());
        sandbox = std::move(*started);  // the old one has exited: nothing to signal
      }
      break;
    case Operation::Stop:
      // The whole sandbox, its pid namespace included, is gone before the
      // reply.
      if (running) {
        if (auto ended = end_all(&*sandbox); !ended) return std::unexpected(ended.error());
      }
      break;
    case Operation::Status: break;
    case Operation::Unknown: reply = kUnknownOperationReply; break;
  }
  if (reply.empty()) {
    auto status = status_of(sandbox);
    if (!status) return std::unexpected(status.error());
    reply = std::move(*status);
  }
  return common::send_all(conn, reply);
}

// Ends the sandbox however run() leaves: the sandbox must not outlive its
// supervisor.
struct SandboxEnder {
  std::optional<Sandbox>& sandbox;
  ~SandboxEnder() { (void)end_all(sandbox ? &*sandbox : nullptr); }
};

}  // namespace

SupervisorSetup default_setup() {
  return SupervisorSetup{kRuntimeDirectory, kSandboxSocket, [] { return launch_command(current_launch_inputs()); }};
}

IoError run(const SupervisorSetup& setup) {
  if (auto adopted = adopt_orphans(); !adopted) return adopted.error();
  if (auto made = create_directories(setup.runtime_directory); !made) return made.error();
  auto listener = listen_private(setup.socket_path);
  if (!listener) return listener.error();
  std::optional<Sandbox> sandbox;
  SandboxEnder ender{sandbox};
  for (;;) {
    UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (auto served = serve(conn.get(), sandbox, setup); !served) return served.error();
  }
}

}  // namespace verdanook::guest::sandbox
