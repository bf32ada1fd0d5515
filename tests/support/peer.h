// A real peer a test starts and then talks to: wireguard-go, the network
// daemon, ... Its standard output and error go to files, which it can
// never fill up against a test that reads them late, and whose ends are
// its last words: when it does not come up, the failure says how it ended
// and what it said last, never only the symptom the next step sees.
//
// Ended by its pid only. One owner; not thread-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/spawn.h"
#include "tests/support/testing.h"

namespace verdanook::testing {

// How much of the end of a peer's output a report keeps.
inline constexpr size_t kLastWords = 4096;

// The last `limit` bytes of `output` without trailing line ends, marked
// when cut, or "(nothing)".
std::string last_words(std::string_view output, size_t limit = kLastWords);

// "exit status 3" or "signal 9 (Killed)".
std::string exit_text(const common::ExitStatus& status);

// What a failing test says of a peer named `name`: how it ended, or that it
// still runs, and its last words (bounded by last_words).
std::string peer_report(std::string_view name, const std::optional<common::ExitStatus>& ended, std::string_view output);

class Peer {
 public:
  Peer() = default;
  ~Peer() { stop(); }
  Peer(Peer&& other) noexcept;
  // Stops the peer this one held first.
  Peer& operator=(Peer&& other) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts `options.argv` with its standard output appended to `out_file`
  // and its standard error to `err_file` (the same path: one log of both);
  // the other options are kept. The reason when it cannot start.
  static std::expected<Peer, std::string> start(common::SpawnOptions options, const std::string& out_file,
                                                const std::string& err_file);

  // Waits until `answering` holds, asking it only while the peer runs, for
  // at most `limit` of real time. nullopt once it answers; else the report
  // of why not (it ended, or still runs silent), for the test to fail with.
  std::optional<std::string> wait_answering(const std::function<bool()>& answering,
                                            std::chrono::milliseconds limit = kPatience);

  // How it ended, once it has (it is reaped then); nullopt while it runs.
  std::optional<common::ExitStatus> ended();
  // Waits at most `limit` for its end.
  std::optional<common::ExitStatus> wait(std::chrono::milliseconds limit = kPatience);
  bool running() { return pid() > 0 && !ended(); }
  // Sends `signal` to the peer alone, unless it was reaped.
  void signal(int signal);
  // `first` (SIGTERM unless given), then SIGKILL once `grace` has passed;
  // reaps it. Nothing when it has ended already.
  void stop(int first = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));

  // peer_report() of it now, its standard error's end as its last words.
  std::string report();
  // Its whole output so far.
  std::string out() const;
  std::string err() const;

  pid_t pid() const { return child_.pid(); }
  const std::string& name() const { return name_; }

 private:
  common::Child child_;
  std::string name_, out_file_, err_file_;
};

}  // namespace verdanook::testing
