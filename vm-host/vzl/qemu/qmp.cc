/*
 * Speaks QMP over a stream socket descriptor, one JSON object per line. nextLine cuts lines out of
 * buffer_, polling and receiving until a newline arrives, the peer closes or the deadline passes.
 * nextReply drops event lines. open checks the greeting and then runs qmp_capabilities, and
 * execute sends a command and turns an "error" answer into an Error. Every call shares buffer_, so
 * bytes received past one line stay there for the next call. The greeting is the first line on the
 * socket, so open must run before any execute.
 */
#include "vm-host/vzl/qemu/qmp.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/json_parse.h"
#include "common/os_error.h"

namespace verdanook::vzl::qemu {
namespace {

// A monitor line longer than this is not one the backend asked for.
constexpr size_t kMaxLine = 64 * 1024;

// Every channel error starts with "QEMU's monitor ", so messages read as "QEMU's monitor closed",
// which is what the tests compare against.
Error monitorError(std::string_view what) { return Error("QEMU's monitor " + std::string(what)); }

}  // namespace

// A line that does not parse or has no "error" member gives an empty string, which execute takes
// as success. An "error" member with a missing or empty "desc" still gives a fixed non-empty
// wording, so an error answer is never mistaken for success.
std::string qmpErrorOf(std::string_view line) {
  auto document = common::json::parse(line);
  if (!document) return {};
  const common::json::Value* error = document->find_last("error");
  if (error == nullptr) return {};
  const common::json::Value* description = error->find_last("desc");
  return description != nullptr && !description->text().empty() ? std::string(description->text())
                                                                : std::string("an unexplained error");
}

// A line that does not parse counts as not an event, so nextReply returns it as a reply.
bool qmpIsEvent(std::string_view line) {
  auto document = common::json::parse(line);
  return document && document->find_last("event") != nullptr;
}

Result<std::string> QmpChannel::nextLine(Deadline deadline) {
  for (;;) {
    // A newline already buffered is served before reading again, so several lines from one receive
    // come out one per call, and a line split across receives is joined first.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // Lines may end in \r\n, so the \r is dropped; a line left empty is skipped rather than
      // returned.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      return line;
    }
    // This is checked only when no newline is buffered, so the buffer can exceed kMaxLine by at
    // most one 4096-byte chunk before the read fails.
    if (buffer_.size() > kMaxLine) return std::unexpected(monitorError("sent a line too long to read"));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, and each poll is capped at 1000 ms. For
    // example, with 2500 ms left the polls wait up to 1000, 1000 and then 500 ms.
    if (left.count() <= 0) return std::unexpected(monitorError("did not answer in time"));
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR)
      return std::unexpected(monitorError("cannot be read: " + common::os_error_text(errno)));
    // An interrupted poll or one that timed out loops back, where the deadline check ends the
    // wait.
    if (ready <= 0) continue;
    char chunk[4096];
    // MSG_DONTWAIT keeps the receive from waiting even if poll's readiness has gone. EAGAIN then
    // loops back to poll again.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    // A receive of zero bytes means the peer closed its end.
    if (n == 0) return std::unexpected(monitorError("closed"));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(monitorError("cannot be read: " + common::os_error_text(errno)));
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Result<std::string> QmpChannel::nextReply(Deadline deadline) {
  for (;;) {
    auto line = nextLine(deadline);
    // Errors pass through unchanged. Events are dropped, and the loop reads again under the same
    // deadline.
    if (!line || !qmpIsEvent(*line)) return line;
  }
}

Result<void> QmpChannel::open(Deadline deadline) {
  auto greeting = nextReply(deadline);
  if (!greeting) return std::unexpected(greeting.error());
  // The greeting is recognised by a plain substring search for the quoted "QMP" key, not by
  // parsing.
  if (greeting->find("\"QMP\"") == std::string::npos) return std::unexpected(monitorError("did not greet"));
  return execute("qmp_capabilities", deadline);
}

Result<void> QmpChannel::execute(std::string_view command, Deadline deadline) {
  // The command is sent without arguments and ends in the newline that marks one QMP line.
  const std::string message = "{\"execute\":\"" + std::string(command) + "\"}\n";
  size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL makes a closed peer fail the send with EPIPE instead of raising SIGPIPE. The
    // loop continues after partial sends until every byte is out.
    const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that returns zero has no errno, so it is reported as EPIPE.
    if (n <= 0)
      return std::unexpected(monitorError("cannot be written: " + common::os_error_text(n < 0 ? errno : EPIPE)));
    sent += static_cast<size_t>(n);
  }
  // The first non-event line after the command is taken as its answer.
  auto reply = nextReply(deadline);
  if (!reply) return std::unexpected(reply.error());
  if (std::string error = qmpErrorOf(*reply); !error.empty())
    return std::unexpected(Error("QEMU refused \"" + std::string(command) + "\": " + error));
  return {};
}

}  // namespace verdanook::vzl::qemu
