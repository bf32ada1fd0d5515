// verdanook-zuzi: the guest agent.
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "common/main_guard.h"
#include "guest/diagnostic.h"
#include "guest/process_setup.h"
#include "guest/transport.h"

int main(int argc, char** argv) {
  using namespace verdanook::guest;
  bool serving = false;
  const int status = verdanook::common::run_guarded(kZuziPrefix, 1, [&] {
    prepare_process();
    auto command = parse_zuzi_command_line(std::vector<std::string>(argv, argv + argc));
    if (auto* early = std::get_if<int>(&command)) return *early;
    serving = true;
    TransportError error = transport::run(std::get<ZuziOptions>(command));
    print_line(kZuziPrefix, error.message());
    return 1;
  });
  // A run that ends at the command line returns normally (its output flushed).
  if (!serving) return status;
  // Detached bridges may still run: no static destructors under their feet.
  ::_exit(status);
}
