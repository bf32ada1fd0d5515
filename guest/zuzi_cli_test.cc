/*
 * Checks parse_zuzi_command_line against a table. Each case gives the arguments after the program
 * name and either an exit status or the options expected. Stdout and stderr are captured around
 * every call: status 0 must have printed help naming --egress-listen, and status 2 must have
 * printed a usage text.
 */
#include "guest/zuzi_cli.h"

#include <gtest/gtest.h>

namespace verdanook::guest {
namespace {

struct CliCase {
  std::vector<std::string> args;  // after the program name
  // -1 marks a case expected to give ZuziOptions; 0 and 2 are expected exit statuses.
  int exit_status;                // -1: runs
  // These defaults match what the parser fills in when --socket and --port are absent.
  std::string socket = "/run/verdanook/control.sock";
  uint32_t port = 5000;
  std::optional<uint16_t> egress = std::nullopt;
};

TEST(ZuziCommandLine, Table) {
  // The edges are the width limits (4294967295 vs 4294967296, 65535 vs 65536); '+' and leading
  // zeros are accepted, while negative, hex, padded, exponent and empty forms, a repeated --port,
  // positionals and an unknown short option are refused.
  const CliCase cases[] = {
      {{}, -1},
      {{"--port", "70000"}, -1, "/run/verdanook/control.sock", 70000},
      {{"--port", "4294967295"}, -1, "/run/verdanook/control.sock", 4294967295u},
      {{"--port=+5"}, -1, "/run/verdanook/control.sock", 5},
      {{"--port", "007"}, -1, "/run/verdanook/control.sock", 7},
      {{"--socket", "/tmp/c.sock", "--port", "6000"}, -1, "/tmp/c.sock", 6000},
      {{"--egress-listen", "8080", "--socket", "/x", "--port", "1"}, -1, "/x", 1, 8080},
      {{"--egress-listen", "65535"}, -1, "/run/verdanook/control.sock", 5000, 65535},
      {{"--egress-listen", "0"}, -1, "/run/verdanook/control.sock", 5000, 0},
      {{"--egress-listen", "70000"}, 2},
      {{"--egress-listen", "65536"}, 2},
      {{"--port", "4294967296"}, 2},
      {{"--port", "-1"}, 2},
      {{"--port", "-0"}, 2},
      {{"--port", "0x10"}, 2},
      {{"--port", " 5"}, 2},
      {{"--port", "5 "}, 2},
      {{"--port", "1e3"}, 2},
      {{"--port", ""}, 2},
      {{"--port", "+"}, 2},
      {{"--port"}, 2},
      {{"--port", "1", "--port", "2"}, 2},
      {{"--unknown"}, 2},
      {{"positional"}, 2},
      {{"-p", "5"}, 2},
      {{"--help"}, 0},
      {{"-h"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A program name is put first because the parser drops the first argument.
    std::vector<std::string> argv = {"verdanook-zuzi"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ZuziCommand command = parse_zuzi_command_line(argv);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    if (c.exit_status >= 0) {
      ASSERT_TRUE(std::holds_alternative<int>(command));
      EXPECT_EQ(std::get<int>(command), c.exit_status);
      if (c.exit_status == 0) {
        EXPECT_NE(out.find("--egress-listen"), std::string::npos);
      } else {
        EXPECT_NE(err.find("Usage:"), std::string::npos) << err;
      }
      continue;
    }
    // err is shown on failure, so an unexpected usage error reveals its message.
    ASSERT_TRUE(std::holds_alternative<ZuziOptions>(command)) << err;
    const auto& options = std::get<ZuziOptions>(command);
    EXPECT_EQ(options.socket, c.socket);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.egress_listen, c.egress);
  }
}

}  // namespace
}  // namespace verdanook::guest
