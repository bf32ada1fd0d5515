// verdanook-vz as a program: its command line, its start-up failures and,
// on the process backend, a whole moon's life with its disk, console,
// control and egress paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/socket_io.h"
#include "common/spawn.h"
#include "common/unix_address.h"
#include "tests/support/sockets.h"
#include "tests/support/testing.h"
#include "vm-host/vz_run.h"
#include "vm-host/vzl/process/test_moon.h"

namespace verdanook::vm_host {
namespace {

namespace t = verdanook::testing;
namespace moon = verdanook::vzl::process::test_moon;
using common::UniqueFd;

using testing::VzRun;

// Runs vz to its end; returns status and stderr.
std::pair<int, std::string> run_vz(std::vector<std::string> args, std::vector<std::string> env = {},
                                   std::string program = testing::vz()) {
  VzRun run(std::move(args), std::move(env), std::move(program));
  int status = run.wait();
  return {status, run.errors()};
}

std::string line(std::string_view message) { return "verdanook-vz: " + std::string(message) + "\n"; }

TEST(VzProgram, TakesExactlyOneArgument) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"a.json", "b.json"}}) {
    auto [status, errors] = run_vz(args);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, line("usage: verdanook-vz <moon-configuration.json>"));
  }
}

// vz's process never dies of SIGPIPE: with nobody reading its standard
// error, a usage error still ends it with its status. (The shell puts a
// pipe whose reader is already gone there.)
TEST(VzProgram, NeverDiesOfABrokenPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  UniqueFd write_end(fds[1]);
  common::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exec 2>&3 3>&-; exec \"$0\"", testing::vz()};
  options.pass_fds = {write_end.get()};
  auto child = common::spawn(options);
  ASSERT_TRUE(child);
  write_end.reset();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
  EXPECT_EQ(status->code, 1);
}

// A moon configuration in a test directory, with its files.
class VzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t::write_file(dir_ / "kernel", "process moons do not boot it");
    t::make_dirs(dir_ / "private", 0700);
    ::chmod((dir_ / "private").c_str(), 0700);
  }

  std::string write_config(std::string_view extra, bool rosetta = false) {
    std::string json =
        "{\"kernel\":\"" + (dir_ / "kernel") + "\",\"initramfs\":\"" + moon::initramfs() +
        "\",\"commandLine\":\"console=hvc0\",\"cpus\":1,\"memoryMiB\":512,\"rosetta\":" + (rosetta ? "true" : "false") +
        std::string(extra) + "}";
    t::write_file(dir_ / "moon.json", json);
    return dir_ / "moon.json";
  }

  std::string make_disk() {
    auto image = dir_ / "disk.img";
    auto mkfs = t::run_command({"sh", "-c", "truncate -s 128M '" + image + "' && mkfs.btrfs -q '" + image + "'"});
    return mkfs.status == 0 ? image : std::string();
  }

  t::TempDir dir_;
};

TEST_F(VzTest, AConfigurationThatFailsLeavesNothingTakenOrMade) {
  const std::string disk = dir_ / "disk.img";
  t::write_file(disk, "");
  const std::string control = dir_ / "private/control.sock";
  const std::string held = ",\"dataDisk\":\"" + disk + "\",\"controlSocket\":\"" + control + "\"";
  // A configuration with `kernel`, `initramfs`, `cpus` and `rosetta` as given
  // (an empty rosetta: the key left out).
  const auto config = [&](const std::string& kernel, const std::string& initramfs, int cpus,
                          const std::string& rosetta) {
    return "{\"kernel\":\"" + kernel + "\",\"initramfs\":\"" + initramfs +
           "\",\"commandLine\":\"\",\"cpus\":" + std::to_string(cpus) + ",\"memoryMiB\":512" +
           (rosetta.empty() ? "" : ",\"rosetta\":" + rosetta) + held + "}";
  };
  const std::string kernel = dir_ / "kernel", initramfs = moon::initramfs();
  const std::string no_kernel = dir_ / "no-kernel", no_initramfs = dir_ / "no-initramfs";
  struct Case {
    std::string json;
    std::string error;  // empty: the decoder's own text
  } cases[] = {
      {"{", ""},
      {"{\"cpus\":1" + held + "}", ""},
      {config(kernel, initramfs, 0, "false"), "CPU count is outside the supported range"},
      // The file system's error names the configured path it concerns.
      {config(no_kernel, initramfs, 1, "false"), common::IoError::at_path(ENOENT, no_kernel).message()},
      {config(kernel, no_initramfs, 1, "false"), common::IoError::at_path(ENOENT, no_initramfs).message()},
      // `rosetta` is required, with nothing assumed for it.
      {config(kernel, initramfs, 1, ""), "missing field `rosetta` at line 1 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    t::write_file(dir_ / "moon.json", c.json);
    auto [status, errors] = run_vz({dir_ / "moon.json"});
    EXPECT_EQ(status, 1) << errors;
    EXPECT_TRUE(errors.starts_with("verdanook-vz: ") && errors.ends_with("\n")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    if (c.error.ends_with("column ")) {
      EXPECT_TRUE(errors.starts_with(line(c.error).substr(0, line(c.error).size() - 1))) << errors;
    } else if (!c.error.empty()) {
      EXPECT_EQ(errors, line(c.error));
    }
    EXPECT_EQ(t::run_command({"flock", "-n", disk, "true"}).status, 0) << "no lock taken";
    EXPECT_FALSE(t::exists(control)) << "no socket made";
  }
  auto [status, errors] = run_vz({dir_ / "missing.json"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, line(common::IoError::at_path(ENOENT, dir_ / "missing.json").message()));
}

TEST_F(VzTest, AFailedStartRemovesTheControlSocketBeforeSayingSo) {
  const std::string control = dir_ / "private/control.sock";
  auto [status, errors] =
      run_vz({write_config(",\"controlSocket\":\"" + control + "\"")},
             {"VZL_BACKEND=fake", "VZL_FAKE_START_ERROR=no room for the moon"}, testing::vz_test_backends());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, line("start failed: no room for the moon"));
  EXPECT_FALSE(t::exists(control));

  auto [status2, errors2] = run_vz({write_config("")}, {"VZL_BACKEND=nonsense"});
  EXPECT_EQ(status2, 1);
  EXPECT_TRUE(errors2.starts_with("verdanook-vz: unknown VZL_BACKEND \"nonsense\"")) << errors2;
}

// The scripted stand-in is in the test build alone: the shipped program
// cannot be made to run it instead of a moon.
TEST_F(VzTest, TheShippedProgramHasNoFakeBackend) {
  auto [status, errors] = run_vz({write_config("")}, {"VZL_BACKEND=fake"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, line("unknown VZL_BACKEND \"fake\" (this build has: process, qemu)"));
}

// A console line that waits (bounded) until each Unix socket of `paths`
// listens in the moon, then prints "listening=yes", or "listening=no" when
// one never did. A socket's file appears a moment before it listens: a
// client that came in that moment would be refused by the test's own doing.
std::string await_listening(const std::vector<std::string>& paths) {
  std::string all;
  for (const auto& path : paths) {
    if (!all.empty()) all += " && ";
    all += "grep -q ' 00010000 0001 01 .* " + path + "$' /proc/net/unix";
  }
  return "i=0; until " + all + " || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done; " + all +
         " && echo listening=yes || echo listening=no";
}

// The guest agent's listening socket for port 5000 inside a process moon.
constexpr const char* kAgentSocket = "/run/vzl/vsock/g5000.sock";

// Skips where the machine cannot run moons at all; anywhere else a moon that
// does not start is a failure.
#define SKIP_WITHOUT_MOONS()                                                         \
  if (auto why = moon::moons_unavailable()) GTEST_SKIP() << t::machine_reason(*why); \
  do {                                                                               \
  } while (false)

// The same for a moon with a disk: mkfs.btrfs and a loop device.
#define SKIP_WITHOUT_DISKS(disk)                                                            \
  if ((disk).empty()) GTEST_SKIP() << t::machine_reason("no mkfs.btrfs");                   \
  if (auto why = moon::loop_devices_unavailable()) GTEST_SKIP() << t::machine_reason(*why); \
  do {                                                                                      \
  } while (false)

// Waits for vz's start.
#define EXPECT_STARTED(run)                                         \
  if (!(run).saw_error("verdanook-vz: ")) FAIL() << (run).report(); \
  ASSERT_TRUE((run).saw_error("zuzi started")) << (run).report()

TEST_F(VzTest, AMoonBootsServesItsPathsAndStopsOnPowerOff) {
  SKIP_WITHOUT_MOONS();
  const std::string disk = make_disk();
  SKIP_WITHOUT_DISKS(disk);
  const std::string control = dir_ / "private/control.sock";
  const std::string egress = dir_ / "egress.sock";
  // The host's egress server.
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = common::unix_address(egress);
  ASSERT_TRUE(address);
  ASSERT_EQ(::bind(server.get(), address->get(), address->size()), 0);
  ASSERT_EQ(::listen(server.get(), 8), 0);

  const std::string config = write_config(",\"dataDisk\":\"" + disk + "\",\"controlSocket\":\"" + control +
                                          "\",\"egressSocket\":\"" + egress + "\"");
  VzRun run({config}, {"VZL_BACKEND=process"});
  EXPECT_STARTED(run);
  EXPECT_EQ(t::mode_of(control), 0600u);

  ASSERT_TRUE(run.saw_console("moon: ready")) << run.console() << "\n" << run.report();
  // The disk is the leased descriptor, not a path: renaming changes nothing.
  const std::string moved = dir_ / "moved.img";
  ASSERT_EQ(::rename(disk.c_str(), moved.c_str()), 0);
  run.type("echo disk=$(dd if=/dev/vda bs=1 skip=65600 count=8 2>/dev/null)");
  EXPECT_TRUE(run.saw_console("disk=_BHRfS_M")) << run.console();

  // A second VM host on the same disk is turned away; the first keeps it.
  ASSERT_EQ(::rename(moved.c_str(), disk.c_str()), 0);
  auto [second, second_errors] = run_vz({config}, {"VZL_BACKEND=process"});
  EXPECT_EQ(second, 1);
  EXPECT_EQ(second_errors, line("Session data disk is already attached"));
  EXPECT_NE(t::run_command({"flock", "-n", disk, "true"}).status, 0);

  // Control: host clients through vz and the guest agent to the sandbox
  // supervisor inside the moon, one after another once both listen; each
  // gets the whole answer (the supervisor closes right after it), whether
  // it half-closed after its request or not.
  run.type(moon::kStartAgents);
  ASSERT_TRUE(run.saw_console("agents=up"));
  run.type(await_listening({"/run/verdanook/sandbox.sock", kAgentSocket}));
  ASSERT_TRUE(run.saw_console("listening=")) << run.console();
  ASSERT_EQ(run.console().find("listening=no"), std::string::npos) << run.console();
  for (int i = 0; i < 10; ++i) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = common::unix_address(control);
    ASSERT_EQ(::connect(client.get(), a->get(), a->size()), 0) << common::os_error_text(errno);
    std::string reply;
    if (i % 2 == 0) {
      reply = moon::half_closed_exchange(client.get(), "status\n");
    } else {
      ASSERT_TRUE(common::send_all(client.get(), "status\n"));
      reply = t::read_all(client.get());
    }
    EXPECT_EQ(reply, moon::kIdleStatus) << "exchange " << i << "\n" << run.errors() << run.console();
  }

  // Egress: a program in the moon reaches the host's egress server.
  run.type("verdanook-zuzi-uds --egress-listen 8080 & sleep 0.3; echo hello | nc 127.0.0.1 8080 & echo egress=sent");
  pollfd p{server.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(t::kPatience).count())), 1) << run.console();
  UniqueFd from_moon(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(from_moon);
  std::string hello;
  char buf[64];
  for (ssize_t n; hello.size() < 6 && (n = ::read(from_moon.get(), buf, sizeof buf)) > 0;)
    hello.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(hello, "hello\n");

  run.type("poweroff -f");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(run.errors().ends_with(line("guest stopped"))) << run.errors();
  EXPECT_EQ(run.errors().find("guest failed"), std::string::npos);
  EXPECT_FALSE(t::exists(control)) << "the control socket goes with the moon";
  EXPECT_EQ(t::run_command({"flock", "-n", disk, "true"}).status, 0) << "the lease ends with the process";
}

// The pid of vz's one child, the moon's init; 0 when it has none.
pid_t moon_init_of(pid_t vz_pid) {
  std::string children =
      t::read_file("/proc/" + std::to_string(vz_pid) + "/task/" + std::to_string(vz_pid) + "/children");
  return std::atoi(children.c_str());
}

// A VM host killed outright takes its moon along and leaves no file of it
// behind: the moon's root, command line and virtual sockets lived only in
// the moon's own mount namespace.
TEST_F(VzTest, AKilledVmHostTakesItsMoonAlongAndLeavesNothing) {
  SKIP_WITHOUT_MOONS();
  const std::string disk = make_disk();
  SKIP_WITHOUT_DISKS(disk);
  const std::string tmp = dir_ / "tmp";
  t::make_dirs(tmp, 0700);
  VzRun run({write_config(",\"dataDisk\":\"" + disk + "\"")}, {"VZL_BACKEND=process", "TMPDIR=" + tmp});
  EXPECT_STARTED(run);
  ASSERT_TRUE(run.saw_console("moon: ready")) << run.console() << "\n" << run.report();
  run.type("verdanook-zuzi-uds --socket /run/verdanook/none.sock & echo agent=up");
  ASSERT_TRUE(run.saw_console("agent=up"));
  const pid_t init = moon_init_of(run.pid());
  ASSERT_GT(init, 0);

  run.signal(SIGKILL);
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  EXPECT_TRUE(t::wait_until([&] { return t::process_ended(init); })) << "the moon outlived its host";
  EXPECT_TRUE(t::wait_until([&] { return t::run_command({"flock", "-n", disk, "true"}).status == 0; }))
      << "the disk stays locked";
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the moon left files in the host's temporary directory";
}

// The control path's limits on both sides: vz bridges at most 16 clients
// and the guest agent serves at most 16. A 17th client is closed without a
// byte; once one ends, a new one gets through. The two sides' counts fall
// at different moments, so every step is polled for, never assumed.
TEST_F(VzTest, SixteenControlClientsCrossBothBridgesAndTheSeventeenthWaitsItsTurn) {
  SKIP_WITHOUT_MOONS();
  const std::string control = dir_ / "private/control.sock";
  // The moon's guest agent bridges to a server of the test's, in a
  // directory the moon shares. The moon's root is an unprivileged user of
  // the host: what it must reach there is open to others.
  t::make_dirs(dir_ / "share", 0711);
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto back = common::unix_address(dir_ / "share/back.sock");
  ASSERT_TRUE(back);
  ASSERT_EQ(::bind(server.get(), back->get(), back->size()), 0);
  ASSERT_EQ(::chmod((dir_ / "share/back.sock").c_str(), 0666), 0);
  ASSERT_EQ(::listen(server.get(), 64), 0);
  VzRun run({write_config(",\"controlSocket\":\"" + control + "\"", true)},
            {"VZL_BACKEND=process", "VZL_ROSETTA_SHARE=" + (dir_ / "share")});
  EXPECT_STARTED(run);
  ASSERT_TRUE(run.saw_console("moon: ready")) << run.console() << "\n" << run.report();
  run.type("verdanook-zuzi-uds --socket /run/vzl/share/rosetta/back.sock & echo agent=up");
  ASSERT_TRUE(run.saw_console("agent=up"));
  run.type(await_listening({kAgentSocket}));
  ASSERT_TRUE(run.saw_console("listening=")) << run.console();
  ASSERT_EQ(run.console().find("listening=no"), std::string::npos) << run.console();

  // One client: it reaches the server (its server end), or is closed
  // unserved (an invalid descriptor), whichever comes first.
  struct Attempt {
    UniqueFd client, served;
    bool closed = false;
  };
  auto attempt = [&] {
    Attempt a;
    a.client.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = common::unix_address(control);
    if (::connect(a.client.get(), address->get(), address->size()) != 0 ||
        ::send(a.client.get(), "x", 1, MSG_NOSIGNAL) != 1) {
      a.closed = true;
      return a;
    }
    pollfd p[2] = {{server.get(), POLLIN, 0}, {a.client.get(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(std::chrono::milliseconds(t::kPatience).count())) <= 0) return a;
    if (p[0].revents & POLLIN) {
      a.served.reset(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    } else {
      char c;
      a.closed = ::recv(a.client.get(), &c, 1, 0) <= 0;
    }
    return a;
  };

  // The agent listens and both counts start at 0: each of the first 16 gets
  // through.
  std::vector<Attempt> live;
  for (int i = 0; i < 16; ++i) {
    live.push_back(attempt());
    ASSERT_TRUE(live.back().served) << "client " << i << (live.back().closed ? " was closed" : " got nothing") << "\n"
                                    << run.errors() << run.console();
  }

  Attempt seventeenth = attempt();
  EXPECT_TRUE(seventeenth.closed);
  EXPECT_FALSE(seventeenth.served);

  // One ends; then a new client is served. Until both counts have fallen
  // a client is closed unserved: only that is tried again.
  live.front() = Attempt{};
  Attempt next;
  t::wait_until(
      [&] {
        next = attempt();
        return !next.closed;
      },
      2 * t::kPatience);
  EXPECT_TRUE(next.served) << (next.closed ? "still closed" : "got nothing");
}

// With the Rosetta share marked installed, the moon sees it under its tag.
TEST_F(VzTest, TheRosettaShareIsSeenAndAKilledInitIsAGuestFailure) {
  SKIP_WITHOUT_MOONS();
  t::make_dirs(dir_ / "rosetta");
  t::write_file(dir_ / "rosetta/marker", "translated");
  VzRun run({write_config("", true)}, {"VZL_BACKEND=process", "VZL_ROSETTA_SHARE=" + (dir_ / "rosetta")});
  EXPECT_STARTED(run);
  ASSERT_TRUE(run.saw_console("moon: ready")) << run.console() << "\n" << run.report();
  run.type("echo share=$(cat /run/vzl/share/rosetta/marker)");
  EXPECT_TRUE(run.saw_console("share=translated")) << run.console();
  // The moon's init is vz's child.
  pid_t init = moon_init_of(run.pid());
  ASSERT_GT(init, 0);
  ASSERT_EQ(::kill(init, SIGKILL), 0);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_TRUE(run.errors().ends_with(
      line("guest failed: guest init was killed by signal 9 (" + common::signal_description(SIGKILL) + ")")))
      << run.errors();
}

// A link the moon puts in its virtual-socket directory names a host socket
// in the host's view: vz never follows it. The client is closed unserved
// and the host socket hears nothing.
TEST_F(VzTest, ALinkInTheMoonsSocketDirectoryLeadsNowhere) {
  SKIP_WITHOUT_MOONS();
  const std::string control = dir_ / "private/control.sock";
  const std::string host_socket = dir_ / "host.sock";
  UniqueFd host(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto address = common::unix_address(host_socket);
  ASSERT_EQ(::bind(host.get(), address->get(), address->size()), 0);
  ASSERT_EQ(::chmod(host_socket.c_str(), 0666), 0);
  ASSERT_EQ(::listen(host.get(), 8), 0);
  VzRun run({write_config(",\"controlSocket\":\"" + control + "\"")}, {"VZL_BACKEND=process"});
  EXPECT_STARTED(run);
  ASSERT_TRUE(run.saw_console("moon: ready")) << run.console() << "\n" << run.report();
  run.type("ln -s " + host_socket + " " + kAgentSocket + " && echo link=made");
  ASSERT_TRUE(run.saw_console("link=made")) << run.console();

  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto c = common::unix_address(control);
  ASSERT_EQ(::connect(client.get(), c->get(), c->size()), 0);
  (void)common::send_all(client.get(), "status\n");
  // vz closes the client once its connect to the moon has failed.
  EXPECT_EQ(t::read_all(client.get()), "");
  UniqueFd heard(::accept4(host.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_FALSE(heard) << "the host socket got: " << (heard ? t::read_all(heard.get()) : "");
}

// vz's thread count and open descriptors.
std::pair<int, size_t> threads_and_descriptors(pid_t pid) {
  const std::string status = t::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:\t");
  const int threads = at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
  size_t descriptors = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++descriptors;
  return {threads, descriptors};
}

// Processor time `pid` has used, in seconds.
double cpu_seconds_of(pid_t pid) {
  const std::vector<std::string> fields = t::stat_fields(t::read_file("/proc/" + std::to_string(pid) + "/stat"));
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A moon that opens 3,000 connections to its host port and says nothing,
// against a vz limited to 512 descriptors: vz waits on no thread per
// connection, holds a bounded number of them, does not spin, serves its
// control clients meanwhile, and closes each silent one at its deadline.
// Afterwards the port serves the moon again.
TEST_F(VzTest, ThousandsOfSilentHandshakesLeaveVzBoundedAndServing) {
  SKIP_WITHOUT_MOONS();
  constexpr int kSilent = 3000;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kSilent + 256) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kSilent + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  if (own.rlim_cur < kSilent + 256)
    GTEST_SKIP() << t::machine_reason("this test may not open " + std::to_string(kSilent) + " descriptors");
  const std::string control = dir_ / "private/control.sock";
  const std::string egress = dir_ / "egress.sock";
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = common::unix_address(egress);
  ASSERT_EQ(::bind(server.get(), address->get(), address->size()), 0);
  ASSERT_EQ(::listen(server.get(), 8), 0);
  VzRun run({write_config(",\"controlSocket\":\"" + control + "\",\"egressSocket\":\"" + egress + "\"")},
            {"VZL_BACKEND=process"});
  EXPECT_STARTED(run);
  ASSERT_TRUE(run.saw_console("moon: ready")) << run.console() << "\n" << run.report();
  run.type(moon::kStartAgents);
  ASSERT_TRUE(run.saw_console("agents=up"));
  run.type(await_listening({"/run/verdanook/sandbox.sock", kAgentSocket}));
  ASSERT_TRUE(run.saw_console("listening=")) << run.console();
  ASSERT_EQ(run.console().find("listening=no"), std::string::npos) << run.console();
  const rlimit small{512, 512};
  ASSERT_EQ(::prlimit(run.pid(), RLIMIT_NOFILE, &small, nullptr), 0);

  // The moon's side of the host port, reached from outside through its root.
  const pid_t init = moon_init_of(run.pid());
  ASSERT_GT(init, 0);
  auto port = common::unix_address("/proc/" + std::to_string(init) + "/root/run/vzl/vsock/h5001.sock");
  ASSERT_TRUE(port);
  std::vector<UniqueFd> silent;
  for (int i = 0; i < kSilent; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd);
    // A full backlog refuses at once; that is vz declining to take more.
    if (::connect(fd.get(), port->get(), port->size()) == 0) silent.push_back(std::move(fd));
  }
  ASSERT_FALSE(silent.empty());

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = cpu_seconds_of(run.pid());
  auto exchange = [&] {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = common::unix_address(control);
    if (::connect(client.get(), a->get(), a->size()) != 0) return std::string("(no connect)");
    return moon::half_closed_exchange(client.get(), "status\n");
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(), moon::kIdleStatus) << "exchange " << i;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto [threads, descriptors] = threads_and_descriptors(run.pid());
  EXPECT_LT(cpu_seconds_of(run.pid()) - before, 0.8) << "vz spun";
  EXPECT_LE(threads, 32);
  EXPECT_LE(descriptors, 200u);

  // The first silent ones are closed at their deadline, unserved.
  pollfd first{silent.front().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, static_cast<int>(std::chrono::milliseconds(t::kPatience).count())), 1);
  char c;
  EXPECT_LE(::recv(silent.front().get(), &c, 1, 0), 0);
  silent.clear();

  run.type("verdanook-zuzi-uds --egress-listen 8080 & sleep 0.3; echo hello | nc 127.0.0.1 8080 & echo egress=sent");
  pollfd p{server.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(2 * t::kPatience).count())), 1) << run.console();
  UniqueFd from_moon(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(from_moon);
  EXPECT_EQ(t::read_all(from_moon.get()), "hello\n");
}

// vz raises its soft limit on open files to the hard one at start: its
// guest's connections each take descriptors.
TEST_F(VzTest, RaisesItsDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const rlimit lowered{256, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  VzRun run({write_config("")}, {"VZL_BACKEND=fake"}, testing::vz_test_backends());  // inherits the lowered limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(run.saw_error("zuzi started")) << run.errors();
  rlimit seen{};
  ASSERT_EQ(::prlimit(run.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, own.rlim_max);
}

}  // namespace
}  // namespace verdanook::vm_host
