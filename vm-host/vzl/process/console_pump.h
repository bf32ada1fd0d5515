// The moon's console: the host side of its pty, pumped to the machine's
// serial attachment (the VM host's standard input and output). The moon
// never gets the host's own terminal, so it cannot change its settings.
//
// Two threads, each blocking SIGPIPE for itself: input (attachment ->
// pty) and output (pty -> attachment). drain() lets the output run until
// the moon's last words are written; stop() ends both.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <thread>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/wakeable_io.h"

namespace verdanook::vzl::process {

// How long the console may stay silent after the guest's end before its
// last output counts as written (the grace every backend gives drain()).
inline constexpr std::chrono::milliseconds kConsoleDrain{200};

class ConsolePump {
 public:
  // Takes the pty master; borrows the attachment's two descriptors.
  static std::expected<std::unique_ptr<ConsolePump>, common::IoError> start(common::UniqueFd master, int input,
                                                                            int output);
  ~ConsolePump();
  ConsolePump(const ConsolePump&) = delete;
  ConsolePump& operator=(const ConsolePump&) = delete;

  // The moon has gone: write what it left in the pty, giving up once it has
  // been silent for `grace`, then end both threads.
  void drain(std::chrono::milliseconds grace);
  // Ends both threads now.
  void stop();

  ConsolePump(common::UniqueFd master, int input, int output, std::shared_ptr<common::ReadWake> in_wake,
              std::shared_ptr<common::ReadWake> out_wake);

 private:
  void pump_input();
  void pump_output();

  common::UniqueFd master_;
  int input_, output_;
  std::shared_ptr<common::ReadWake> in_wake_, out_wake_;
  std::atomic<bool> stopping_{false};
  std::thread in_thread_, out_thread_;
};

}  // namespace verdanook::vzl::process
