// verdanook-network: see network/daemon/run.h.
#include <unistd.h>

#include <csignal>

#include "common/main_guard.h"
#include "network/daemon/run.h"

int main(int argc, char** argv) {
  // A moon or relay client that goes away mid-write is one failed write on
  // that connection, not the end of the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  using namespace verdanook::network::daemon;
  return verdanook::common::run_guarded(kProgramPrefix, 1,
                                        [&] { return main_program(argc, argv, STDOUT_FILENO, STDERR_FILENO); });
}
