// verdanook-vz run from a test: the built program with its three standard
// streams on pipes, its console and diagnostics read and kept, ended by its
// pid. Every wait is bounded (testing::kPatience).
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd_io.h"
#include "common/spawn.h"
#include "tests/support/peer.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/process/test_moon.h"

extern char** environ;

namespace verdanook::vm_host::testing {

inline std::string vz() { return verdanook::testing::built_beside("verdanook-vz"); }
// The test build, which also has the scripted fake backend.
inline std::string vz_test_backends() { return verdanook::testing::built_beside("verdanook-vz-test-backends"); }

// The test's own environment without its VZL_ settings and what `extra`
// sets, then `extra`.
inline std::vector<std::string> vz_environment(const std::vector<std::string>& extra) {
  auto set_by_extra = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const std::string& e : extra)
      if (e.starts_with(name)) return true;
    return false;
  };
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("VZL_") && !set_by_extra(entry)) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

class VzRun {
 public:
  // `env` comes on top of the test's own environment without its VZL_
  // settings; `program` is vz() or vz_test_backends().
  VzRun(std::vector<std::string> args, std::vector<std::string> env, std::string program = vz()) {
    common::SpawnOptions options;
    options.argv = {std::move(program)};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = vz_environment(env);
    options.stdin_mode = common::StreamMode::Pipe;
    auto child = common::spawn(options);
    EXPECT_TRUE(child);
    if (child) child_ = std::move(*child);
    console_.attach(child_.stdout_fd.get());
    errors_.attach(child_.stderr_fd.get());
  }
  ~VzRun() {
    if (!status_) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }
  VzRun(const VzRun&) = delete;
  VzRun& operator=(const VzRun&) = delete;

  using Patience = std::chrono::steady_clock::duration;
  bool saw_error(std::string_view needle, Patience limit = verdanook::testing::kPatience) {
    return errors_.saw(needle, limit);
  }
  bool saw_console(std::string_view needle, Patience limit = verdanook::testing::kPatience) {
    return console_.saw(needle, limit);
  }
  const std::string& errors() const { return errors_.seen(); }
  // How vz ended, or that it still runs, and its last words on standard
  // error: what a test that finds it not up fails with.
  std::string report() {
    auto status = child_.try_wait();
    const std::optional<common::ExitStatus> ended = status ? *status : std::nullopt;
    if (ended) errors_.read_until("\x01never", std::chrono::seconds(1));  // what it said last
    return verdanook::testing::peer_report("verdanook-vz", ended, errors_.seen());
  }
  const std::string& console() const { return console_.seen(); }
  void type(std::string_view line) { EXPECT_TRUE(common::write_all(child_.stdin_fd.get(), std::string(line) + "\n")); }
  pid_t pid() const { return child_.pid(); }
  // Sends `signal` to vz alone.
  void signal(int signal) { child_.kill(signal); }

  // The exit status once it has ended, all of stderr read.
  int wait() {
    errors_.read_until("\x01never");  // to the end of stderr, or the patience
    auto status = child_.wait();
    errors_.read_until("\x01never");  // what came after, up to the end
    status_ = status ? (status->exited ? status->code : 128 + status->signal) : -1;
    return *status_;
  }

 private:
  common::Child child_;
  vzl::process::test_moon::Console console_, errors_;
  std::optional<int> status_;
};

}  // namespace verdanook::vm_host::testing
