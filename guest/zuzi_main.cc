// verdanook-zuzi: the guest agent.
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "guest/diagnostic.h"
#include "guest/process_setup.h"
#include "guest/transport.h"

int main(int argc, char** argv) {
  using namespace verdanook::guest;
  prepare_process();
  auto command = parse_zuzi_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* status = std::get_if<int>(&command)) return *status;
  TransportError error = transport::run(std::get<ZuziOptions>(command));
  print_line(kZuziPrefix, error.display());
  // Detached bridges may still run: no static destructors under their feet.
  ::_exit(1);
}
