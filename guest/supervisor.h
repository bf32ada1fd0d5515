// The sandbox supervisor: serves the sandbox control socket, one client at a
// time, and owns at most one sandbox.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/os_error.h"

namespace verdanook::guest::sandbox {

struct SupervisorSetup {
  std::string runtime_directory;  // created with its parents, mode 0777 less the umask
  std::string socket_path;        // a Unix listener, mode 0600 from its creation
  // The launch command of each start (read at each start: the environment
  // and /run/rosetta may change).
  std::function<std::vector<std::string>()> launch_command;
};

// The production setup: /run/verdanook, /run/verdanook/sandbox.sock and the
// tool server's command line.
SupervisorSetup default_setup();

// Creates the socket (a file already at its path is an error, never
// removed) and serves requests until the first failure, which it returns.
// A client whose request has not arrived whole within
// kRequestTimeoutSeconds is closed without a reply. "stop" answers once the
// whole sandbox (its pid namespace included) has gone, and so does run()
// return; the process becomes the reaper of its orphaned descendants.
// Main thread only, once per process; umask is changed around the bind.
common::IoError run(const SupervisorSetup& setup);

}  // namespace verdanook::guest::sandbox
