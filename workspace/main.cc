// verdanook-workspace: see workspace/cli.h.
#include <csignal>

#include "workspace/cli.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output is a failed write reported like any
  // other, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return verdanook::workspace::run_cli(argc, argv);
}
