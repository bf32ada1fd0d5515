/*
 * Checks launch_command against a table. Each case supplies a fake environment through
 * LaunchInputs::getenv and a Rosetta flag, and expects the fixed head, the case's middle words,
 * then the fixed tail. The head and tail are spelled out word for word, so any change to the
 * command's fixed parts must be made here too.
 */
#include "guest/sandbox_command.h"

#include <gtest/gtest.h>

#include <map>

namespace verdanook::guest::sandbox {
namespace {

// clang-format off
const std::vector<std::string> kFixedHead = {
    "/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/usr/bin/bwrap", "--unshare-user",
    "--uid", "0", "--gid", "0", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--die-with-parent",
    "--new-session", "--cap-drop", "ALL", "--seccomp", "3", "--disable-userns", "--bind", "/data/active/environment", "/", "--bind",
    "/data/active/workspace", "/workspace", "--ro-bind", "/data/environment/opt/verdanook/zuzi",
    "/opt/verdanook-runtime/zuzi", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/run", "--bind",
    "/run/verdanook/tool-channel", "/run/verdanook-tools", "--clearenv", "--setenv", "HOME", "/root", "--setenv",
    "PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "NODE_USE_ENV_PROXY", "1"};
// clang-format on
const std::vector<std::string> kTail = {"--chdir", "/workspace", "/usr/bin/node",
                                        "/opt/verdanook-runtime/zuzi/tool-server.ts"};

// One row of the table: its name for the trace, the environment the fake getenv reads, the Rosetta
// flag, and the exact words expected between the head and the tail.
struct CommandCase {
  const char* name;
  std::map<std::string, std::string> environment;
  bool rosetta;
  std::vector<std::string> middle;  // between the fixed head and the tail
};

TEST(SandboxCommand, Table) {
  // The rows cover an empty value that is still passed, output following kProxyVariables order
  // whatever the map's order, invalid UTF-8 dropping only that variable, names outside the list
  // ignored, spaces, quotes and newlines kept byte for byte, and the Rosetta bind after the
  // proxies.
  const CommandCase cases[] = {
      {"nothing set", {}, false, {}},
      {"empty value passed", {{"HTTPS_PROXY", ""}}, false, {"--setenv", "HTTPS_PROXY", ""}},
      {"all five in fixed order",
       {{"NO_PROXY", "n"}, {"https_proxy", "s"}, {"http_proxy", "h"}, {"HTTPS_PROXY", "S"}, {"HTTP_PROXY", "H"}},
       false,
       {"--setenv", "HTTP_PROXY", "H", "--setenv", "HTTPS_PROXY", "S", "--setenv", "http_proxy", "h", "--setenv",
        "https_proxy", "s", "--setenv", "NO_PROXY", "n"}},
      {"invalid UTF-8 dropped",
       {{"HTTP_PROXY", "http://\xff/"}, {"HTTPS_PROXY", "ok"}},
       false,
       {"--setenv", "HTTPS_PROXY", "ok"}},
      {"no_proxy never passed", {{"no_proxy", "x"}, {"ALL_PROXY", "y"}}, false, {}},
      {"values travel as they are",
       {{"HTTP_PROXY", "a b;$(c) \"d\"\n"}},
       false,
       {"--setenv", "HTTP_PROXY", "a b;$(c) \"d\"\n"}},
      {"rosetta after the proxies",
       {{"NO_PROXY", "n"}},
       true,
       {"--setenv", "NO_PROXY", "n", "--ro-bind", "/run/rosetta", "/run/rosetta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchInputs inputs;
    // Captures the case by reference; both it and inputs live only for this iteration.
    inputs.getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    inputs.rosetta_is_directory = c.rosetta;
    // Built afresh for each case. For "rosetta after the proxies" it is the head, then --setenv
    // NO_PROXY n --ro-bind /run/rosetta /run/rosetta, then the tail.
    std::vector<std::string> expected = kFixedHead;
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), kTail.begin(), kTail.end());
    // Whole-vector equality, so an extra, missing or moved word fails the case.
    EXPECT_EQ(launch_command(inputs), expected);
  }
}

}  // namespace
}  // namespace verdanook::guest::sandbox
