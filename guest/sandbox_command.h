// The exact command line that starts the sandboxed tool server:
// /bin/setpriv drops to uid/gid 1000, then /usr/bin/bwrap builds the sandbox
// (reading its system-call filter from descriptor 3) and runs the tool server
// under /usr/bin/node.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace verdanook::guest::sandbox {

// The proxy variables passed into the sandbox, in this order, each when the
// supervisor's environment holds it with a valid UTF-8 value (even empty).
inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY"};
inline constexpr const char* kRosettaPath = "/run/rosetta";
// The descriptor bubblewrap reads the system-call filter from: the first
// one the sandbox's launch is passed.
inline constexpr const char* kSeccompFdText = "3";

struct LaunchInputs {
  // The environment lookup (raw bytes; nullopt when unset).
  std::function<std::optional<std::string>(const char*)> getenv;
  bool rosetta_is_directory = false;
};

std::vector<std::string> launch_command(const LaunchInputs& inputs);

// Inputs from this process: its environment, and whether /run/rosetta is a
// directory (links followed; any failure counts as no).
LaunchInputs current_launch_inputs();

}  // namespace verdanook::guest::sandbox
