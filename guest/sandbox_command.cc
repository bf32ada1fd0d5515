/*
 * Builds the argv that starts the sandboxed tool server: a fixed head, then the allowed proxy
 * variables, an optional Rosetta bind, and a fixed tail that runs node in /workspace.
 * launch_command takes the environment and the /run/rosetta check as LaunchInputs, so tests can
 * supply both. current_launch_inputs fills them in from this process.
 */
#include "guest/sandbox_command.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/utf8.h"

namespace verdanook::guest::sandbox {

std::vector<std::string> launch_command(const LaunchInputs& inputs) {
  // clang-format off: an option and its values on one line
  std::vector<std::string> argv = {
      "/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
      "/usr/bin/bwrap",
      "--unshare-user",
      "--uid", "0",
      "--gid", "0",
      "--unshare-pid",
      "--unshare-ipc",
      "--unshare-uts",
      "--die-with-parent",
      "--new-session",
      "--cap-drop", "ALL",
      // No ptrace of the sandbox's reaper (see sandbox_filter.h), no nested
      // user namespace.
      "--seccomp", kSeccompFdText,
      "--disable-userns",
      "--bind", "/data/active/environment", "/",
      "--bind", "/data/active/workspace", "/workspace",
      "--ro-bind", "/data/environment/opt/verdanook/zuzi", "/opt/verdanook-runtime/zuzi",
      "--proc", "/proc",
      "--dev", "/dev",
      "--tmpfs", "/run",
      "--bind", "/run/verdanook/tool-channel", "/run/verdanook-tools",
      "--clearenv",
      "--setenv", "HOME", "/root",
      "--setenv", "PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "--setenv", "NODE_USE_ENV_PROXY", "1",
  };
  // clang-format on
  for (const char* name : kProxyVariables) {
    // Variables are read in kProxyVariables order, so the argv does not depend on the
    // environment's order. With no getenv set, every variable counts as unset.
    auto value = inputs.getenv ? inputs.getenv(name) : std::nullopt;
    if (value && common::is_valid_utf8(*value)) argv.insert(argv.end(), {"--setenv", name, *value});
  }
  // Placed after every --setenv and before --chdir, an order the test table checks.
  if (inputs.rosetta_is_directory) argv.insert(argv.end(), {"--ro-bind", kRosettaPath, kRosettaPath});
  // The options end here; /usr/bin/node and the script are the command bwrap runs.
  argv.insert(argv.end(), {"--chdir", "/workspace", "/usr/bin/node", "/opt/verdanook-runtime/zuzi/tool-server.ts"});
  return argv;
}

LaunchInputs current_launch_inputs() {
  LaunchInputs inputs;
  inputs.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An unset variable becomes nullopt, which is distinct from a set but empty value; the empty
    // value is still passed on.
    if (!value) return std::nullopt;
    return std::string(value);
  };
  struct stat st;
  inputs.rosetta_is_directory = ::stat(kRosettaPath, &st) == 0 && S_ISDIR(st.st_mode);
  return inputs;
}

}  // namespace verdanook::guest::sandbox
