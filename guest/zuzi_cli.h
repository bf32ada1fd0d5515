// The guest agent's command line (command name "verdanook-moon").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace verdanook::guest {

struct ZuziOptions {
  std::string socket;                    // guest control socket (control mode)
  uint32_t port = 0;                     // virtual-socket port (control mode)
  std::optional<uint16_t> egress_listen;  // given: egress mode on 127.0.0.1 at this port
};

// What the command line asks for: options to run with, or an exit status
// after help (0, text already on stdout) or a usage error (2, message and
// usage already on stderr). Numbers are plain decimal ("+5" and leading
// zeros allowed), checked for their width. Never throws.
using ZuziCommand = std::variant<ZuziOptions, int>;
ZuziCommand parse_zuzi_command_line(const std::vector<std::string>& args);

}  // namespace verdanook::guest
