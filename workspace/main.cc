// verdanook-workspace: see workspace/cli.h.
#include <csignal>
#include <string>

#include "common/main_guard.h"
#include "workspace/cli.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output is a failed write reported like any
  // other, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  using namespace verdanook::workspace;
  return verdanook::common::run_guarded(std::string(kProgramName) + ": ", 1, [&] { return run_cli(argc, argv); });
}
