// The guest agent's AF_VSOCK builds, tested inside the QEMU test guest: one
// boot runs every case of verdanook-guest-test (guest_test_main.cc) on the
// guest's vsock loopback; this side checks its verdict lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/test_guest.h"
#include "tests/support/guest_vm.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"

namespace verdanook::guest {
namespace {

namespace vm = testing::guest_vm;

TEST(TestGuest, AgentAfVsockBuildsPassTheirCasesInsideTheGuest) {
  auto image = vm::test_image();
  if (!image) GTEST_SKIP() << image.error();
  vm::BootOptions options{.run = "verdanook-guest-test"};
  // bench/run_test_guest.sh asks for the figures too.
  if (const char* bench = std::getenv("VERDANOOK_GUEST_BENCH"); bench && *bench == '1')
    options.kernel_arguments.push_back("vzl.bench=1");
  auto run = vm::boot(*image, options);
  ASSERT_TRUE(run) << run.error();
  ASSERT_FALSE(run->timed_out) << "the guest did not finish in time; console:\n"
                               << run->console << "\nqemu:\n"
                               << run->qemu_output << "\nkernel:\n"
                               << run->kernel_log;
  const auto lines = run->lines("guest-test: ");
  const auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
  // Every case must report, so one that silently stops reporting fails here.
  for (const char* name : {"production-closes-local-peer", "production-port-in-use", "control-no-socket",
                           "control-accept", "control-half-close", "control-transfer", "control-limit-16",
                           "egress-accept", "egress-loopback-only", "egress-limit-64", "egress-closed-port"}) {
    EXPECT_TRUE(has(std::string("ok ") + name)) << name << "; console:\n" << run->console;
  }
  EXPECT_TRUE(has("done")) << run->console << "\nqemu:\n" << run->qemu_output << "\nkernel:\n" << run->kernel_log;
  EXPECT_EQ(run->status, 0) << run->qemu_output;
  for (const auto& line : lines)
    if (line.starts_with("figure ")) std::cout << line.substr(7) << "\n";
  std::cout << "guest run: " << run->seconds << " s\n";
}

// A guest that outlives its limit is killed with its whole process group
// and reaped, so a stuck test leaves no emulator behind.
TEST(TestGuest, AGuestPastItsLimitIsKilledAndReaped) {
  auto image = vm::test_image();
  if (!image) GTEST_SKIP() << image.error();
  auto run = vm::boot(*image, {.limit = std::chrono::seconds(1)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status, 128 + SIGKILL);
  ASSERT_GT(run->pid, 0);
  EXPECT_NE(::kill(run->pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// The guest's only vsock transport must be its own loopback: no vsock
// device of any kind on QEMU's command line, and the marker the AF_VSOCK
// test programs look for on the kernel's.
TEST(TestGuest, CommandLineCarriesTheMarkerAndNoVsockDevice) {
  const auto args = vm::qemu_arguments({"/k", "/i"}, {.run = "verdanook-guest-test"}, 3, "/log");
  for (const auto& a : args) EXPECT_EQ(a.find("vsock"), std::string::npos) << a;
  auto append = std::ranges::find(args, "-append");
  ASSERT_NE(append, args.end());
  ASSERT_NE(append + 1, args.end());
  EXPECT_TRUE(common::test_guest::has_word(*(append + 1), common::test_guest::kMarker)) << *(append + 1);
  EXPECT_TRUE(common::test_guest::has_word(*(append + 1), "vzl.run=verdanook-guest-test")) << *(append + 1);
}

// The AF_VSOCK test programs refuse to start without the test guest's
// marker on the kernel command line, so on this machine (never a test
// guest) they end before main does anything: the console tools too, which
// would otherwise listen, connect or reach a vsock port. They run under
// strace with every socket call failing before it happens, so a broken
// guard can open nothing here, and the trace shows none was tried. Without
// strace only the cases that could never reach a vsock run.
TEST(TestGuest, AfVsockTestProgramsRefuseToRunOutsideTheGuest) {
  ASSERT_FALSE(common::test_guest::running_in_test_guest()) << "these tests run on the host only";
  testing::TempDir dir;
  const std::string served = dir / "served.sock";
  const std::string guarded = "verdanook-guest-test: runs only inside the QEMU test guest (vzl.testguest=1)\n";
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string line;
    bool reaches_vsock;  // were its guard broken
  };
  const std::vector<Case> cases = {
      {"verdanook-zuzi-loopback",
       {"--help"},
       "verdanook-moon: this test build runs only inside the QEMU test guest (vzl.testguest=1)\n",
       false},
      {"verdanook-guest-test", {"--list"}, guarded, false},
      {"verdanook-guest-test", {}, guarded, true},
      {"verdanook-guest-test", {"serve", served}, guarded, false},
      {"verdanook-guest-test", {"egress-client", "7000", "1", "e1"}, guarded, false},
      {"verdanook-guest-test", {"await-vsock", "5000", "agent"}, guarded, true},
      {"verdanook-guest-test", {"threads", "1", "0", "t1"}, guarded, false},
      {"verdanook-guest-test", {"loopback-bench", "1", "1", "b1"}, guarded, true},
  };
  const bool traced = testing::strace_usable();
  for (const Case& c : cases) {
    std::vector<std::string> argv = {testing::binary_dir() + "/guest/" + c.program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::string what = c.program + (c.arguments.empty() ? "" : " " + c.arguments.front());
    if (!traced) {
      if (c.reaches_vsock) continue;
      auto r = testing::run_command(argv);
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.output, c.line) << what;
      continue;
    }
    const std::string log = dir / "trace.log";
    auto r = testing::run_command(testing::under_strace(
        {"-f", "-qq", "-o", log, "-e", "signal=none", "-e", "trace=%network", "-e", "inject=%network:error=EPERM"},
        argv));
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.output, c.line) << what;
    EXPECT_EQ(testing::read_file(log), "") << what;
  }
  EXPECT_FALSE(testing::exists(served));
  if (!traced)
    GTEST_SKIP() << testing::machine_reason("strace cannot trace here: the cases that could reach a vsock did not run");
}

}  // namespace
}  // namespace verdanook::guest
