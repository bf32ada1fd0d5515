/*
 * Runs a peer process whose stdout and stderr go to files, and turns how it ended plus the tail of
 * its error file into a failure report. Peer owns a common::Child: start fills in the spawn
 * options and records the name and paths. wait_answering, wait and stop all rest on ended(), which
 * polls try_wait. report combines ended() with the last bytes of the error file through last_words
 * and peer_report. Destruction and move assignment stop any held process first.
 */
#include "tests/support/peer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::testing {

namespace {

// The last `limit` bytes of the file and a few more (so that last_words
// still sees a cut past its trailing line ends), or "" when there is none:
// a flooding peer's log may be large.
std::string file_end(const std::string& path, size_t limit) {
  limit += 256;
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) return "";
  // A negative size is clamped to 0. For a 10000-byte file and limit 4352 (4096 + 256), from is
  // 5648, and 4352 bytes are read.
  const size_t size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  const size_t from = size > limit ? size - limit : 0;
  std::string out(size - from, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    // A short or failed read stops early, and the resize keeps only what arrived.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// A peer that never wrote leaves no file, which yields "".
std::string whole_file(const std::string& path) { return exists(path) ? read_file(path) : ""; }

}  // namespace

std::string last_words(std::string_view output, size_t limit) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  if (output.empty()) return "(nothing)";
  if (output.size() <= limit) return std::string(output);
  // The limit counts only kept bytes, not the marker: "abc\n\n" with limit 2 trims to "abc" and
  // returns "[…]bc".
  return "[…]" + std::string(output.substr(output.size() - limit));
}

std::string exit_text(const common::ExitStatus& status) {
  if (status.exited) return "exit status " + std::to_string(status.code);
  return "signal " + std::to_string(status.signal) + " (" + common::signal_description(status.signal) + ")";
}

std::string peer_report(std::string_view name, const std::optional<common::ExitStatus>& ended,
                        std::string_view output) {
  std::string out(name);
  out += ended ? " ended with " + exit_text(*ended) : std::string(" still runs");
  return out + "; its last words:\n" + last_words(output);
}

Peer::Peer(Peer&& other) noexcept
    : child_(std::move(other.child_)),
      name_(std::move(other.name_)),
      out_file_(std::move(other.out_file_)),
      err_file_(std::move(other.err_file_)) {}

Peer& Peer::operator=(Peer&& other) noexcept {
  // Without this check, self-assignment would stop the very peer it keeps.
  if (this != &other) {
    stop();
    child_ = std::move(other.child_);
    name_ = std::move(other.name_);
    out_file_ = std::move(other.out_file_);
    err_file_ = std::move(other.err_file_);
  }
  return *this;
}

std::expected<Peer, std::string> Peer::start(common::SpawnOptions options, const std::string& out_file,
                                             const std::string& err_file) {
  Peer peer;
  // With no '/' in argv[0], rfind gives npos and npos + 1 wraps to 0, keeping the whole name.
  // "/usr/bin/wireguard-go" gives "wireguard-go"; an empty argv gives "".
  peer.name_ = options.argv.empty() ? std::string() : options.argv[0].substr(options.argv[0].rfind('/') + 1);
  peer.out_file_ = out_file;
  peer.err_file_ = err_file;
  options.stdout_mode = common::StreamMode::File;
  options.stdout_file = out_file;
  // With equal paths, stderr joins stdout, so the one log holds both in the order they were
  // written.
  options.stderr_to_stdout = out_file == err_file;
  options.stderr_mode = common::StreamMode::File;
  options.stderr_file = err_file;
  auto child = common::spawn(options);
  if (!child) return std::unexpected("cannot start " + peer.name_ + ": " + child.error().message());
  peer.child_ = std::move(*child);
  return peer;
}

std::optional<std::string> Peer::wait_answering(const std::function<bool()>& answering,
                                                std::chrono::milliseconds limit) {
  bool answered = false;
  // Short-circuit means answering is only asked while the peer runs; the assignment inside records
  // whether it was the answer that ended the wait.
  wait_until([&] { return !running() || (answered = answering()); }, limit);
  if (answered) return std::nullopt;
  const std::string waited =
      limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
  // An ended peer's report already says how it ended, so the timeout prefix is only for one that
  // still runs.
  return (ended() ? "" : "no answer within " + waited + ": ") + report();
}

std::optional<common::ExitStatus> Peer::ended() {
  if (pid() <= 0) return std::nullopt;
  auto status = child_.try_wait();
  // A failed try_wait counts as not ended.
  return status ? *status : std::nullopt;
}

std::optional<common::ExitStatus> Peer::wait(std::chrono::milliseconds limit) {
  std::optional<common::ExitStatus> status;
  wait_until([&] { return (status = ended()).has_value(); }, limit);
  return status;
}

void Peer::signal(int signal) { (void)child_.kill(signal); }

void Peer::stop(int first, std::chrono::milliseconds grace) {
  // A pid that is not positive, or a peer already reaped, means there is nothing to signal.
  if (pid() <= 0 || ended()) return;
  if (first != SIGKILL) {
    (void)child_.kill(first);
    // When first is SIGKILL, the grace wait is skipped. A peer that ignores SIGTERM is killed once
    // grace has passed.
    if (wait(grace)) return;
  }
  (void)child_.kill(SIGKILL);
  (void)child_.wait();
}

std::string Peer::report() {
  const auto status = ended();
  // With one shared log, the error file's end holds both streams.
  return peer_report(name_, status, file_end(err_file_, kLastWords));
}

std::string Peer::out() const { return whole_file(out_file_); }
std::string Peer::err() const { return whole_file(err_file_); }

}  // namespace verdanook::testing
