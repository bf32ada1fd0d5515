// verdanook-sandbox: the sandbox supervisor.
#include <unistd.h>

#include "common/main_guard.h"
#include "guest/diagnostic.h"
#include "guest/process_setup.h"
#include "guest/supervisor.h"

int main() {
  using namespace verdanook::guest;
  // A client that has gone must give a write error, not kill us; the sandbox
  // child gets SIGPIPE back at its default through the spawn.
  constexpr const char* kPrefix = "verdanook-sandbox: ";
  verdanook::common::run_guarded(kPrefix, 1, [] {
    prepare_process();
    verdanook::common::IoError error = sandbox::run(sandbox::default_setup());
    print_line(kPrefix, error_text(error));
    return 1;
  });
  // The reader thread may still run: leave without static destructors.
  ::_exit(1);
}
