// A benchmark stopped by SIGINT, SIGTERM or SIGHUP ends as if its time were
// up: the handler only notes the signal, the loops that run for a while
// look at stop_requested(), and main returns through the destructors that
// stop the daemons and wireguard-go and remove their network namespaces
// and /tmp/verdanook-test-* folders. Killed outright by the signal, the
// benchmark would leave all of them behind. Header-only, as each
// benchmark is one file.
#pragma once

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace verdanook::bench {

inline std::atomic<int> stop_signal{0};  // lock-free, so safe in a handler

inline void note_stop_signal(int signal) { stop_signal.store(signal); }

// Call first in main, before any thread starts. SIGPIPE is ignored too: a
// peer stopped by the same Ctrl-C turns a write into an error, not an end.
inline void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

inline bool stop_requested() { return stop_signal.load() != 0; }

// Sleeps for `span`, or less once a stop is requested.
inline void sleep_unless_stopped(std::chrono::duration<double> span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (!stop_requested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(
        std::min<std::chrono::duration<double>>(std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
  }
}

// main's status: 128 + the signal after a stop, as a shell shows a process
// the signal ended, else `status`.
inline int exit_status(int status) {
  const int signal = stop_signal.load();
  return signal != 0 ? 128 + signal : status;
}

}  // namespace verdanook::bench
