// VirtualMachine, its delegate and its socket device, on the fake backend.
#include "vm-host/vzl/virtual_machine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/socket_io.h"
#include "common/wakeable_io.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/backend.h"
#include "vm-host/vzl/fake/fake_backend.h"
#include "vm-host/vzl/test_queue.h"

namespace verdanook::vzl {
namespace {

using verdanook::testing::kPatience;
using verdanook::testing::wait_until;
using vzl::testing::QueueThread;

// Builds the smallest configuration these tests run: a Linux boot loader, the minimum memory the
// bounds allow, and exactly one default socket device, so that socketDevices().at(0) and
// socketDevices()[0] below have an element to return.
VirtualMachineConfiguration withSocketDevice() {
  VirtualMachineConfiguration c;
  c.bootLoader = LinuxBootLoader{"/k", "/i", ""};
  c.memorySize = VirtualMachineConfiguration::minimumAllowedMemorySize();
  c.socketDevices.emplace_back();
  return c;
}

// Records the delegate calls in order.
class RecordingDelegate final : public VirtualMachineDelegate {
 public:
  // The state is recorded as its integer value, so the tests compare it with
  // std::to_string(int(...)); the expectations below show the machine has already moved to stopped
  // or error when the delegate hears of it.
  void guestDidStopVirtualMachine(VirtualMachine& machine) override {
    calls.push_back("stopped in state " + std::to_string(int(machine.state())));
  }
  void virtualMachineDidStopWithError(VirtualMachine& machine, const Error& error) override {
    calls.push_back("failed: " + error.message() + " in state " + std::to_string(int(machine.state())));
  }
  // Written by delegate callbacks on the queue thread, so tests read it only through q.sync, as
  // calls() does.
  std::vector<std::string> calls;  // main queue only
};

// Owns a queue thread, the fake backend, the machine made on that queue, the FakeMachine the
// backend made for it, and the one strong reference to the recording delegate, which the machine
// holds only weakly.
struct Fixture {
  QueueThread q;
  std::shared_ptr<fake::FakeBackend> backend = std::make_shared<fake::FakeBackend>();
  std::shared_ptr<VirtualMachine> machine;
  std::shared_ptr<fake::FakeMachine> fake;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

  Fixture() {
    // The machine is made on the queue thread, as every VirtualMachine call must be; lastMachine()
    // is read right after make() so it is the fake made for this machine.
    machine = q.sync([&] { return VirtualMachine::make(withSocketDevice(), q.queue(), backend); });
    fake = backend->lastMachine();
    q.sync([&] {
      machine->setDelegate(delegate);
      return 0;
    });
  }
  // The machine is released on the queue thread so its destructor runs where its callbacks run.
  ~Fixture() {
    q.sync([&] {
      machine.reset();
      return 0;
    });
  }

  // Posts start() on the queue, then blocks the test thread on a promise until the completion
  // delivers its result; the promise lives on this stack frame, so this returns only after the
  // completion has run.
  Result<void> start() {
    std::promise<Result<void>> done;
    q.sync([&] {
      machine->start([&](Result<void> r) { done.set_value(std::move(r)); });
      return 0;
    });
    return done.get_future().get();
  }
  // at(0) throws when there is no socket device; asVirtio() returns the device itself for the
  // virtio kind, which is the only kind.
  VirtioSocketDevice& device() { return *machine->socketDevices().at(0)->asVirtio(); }
  // Same pattern as start(): connectToPort is posted on the queue and the test thread waits for
  // its single completion.
  Result<std::shared_ptr<VirtioSocketConnection>> connect(uint32_t port) {
    std::promise<Result<std::shared_ptr<VirtioSocketConnection>>> done;
    q.sync([&] {
      device().connectToPort(port, [&](auto r) { done.set_value(std::move(r)); });
      return 0;
    });
    return done.get_future().get();
  }
  // Copies the vector on the queue thread, so the test thread never reads it while a callback
  // writes it.
  std::vector<std::string> calls() {
    return q.sync([&] { return delegate->calls; });
  }
};

// Two fixtures: one guest stops cleanly, the other fails; each must produce exactly one delegate
// call naming how it ended.
TEST(VirtualMachine, MovesThroughItsStatesAndTellsTheDelegateHowTheGuestEnded) {
  const std::string stopped = std::to_string(int(VirtualMachineState::stopped));
  const std::string error = std::to_string(int(VirtualMachineState::error));
  {
    Fixture f;
    EXPECT_EQ(f.q.sync([&] { return f.machine->state(); }), VirtualMachineState::stopped);
    ASSERT_TRUE(f.start());
    EXPECT_EQ(f.q.sync([&] { return f.machine->state(); }), VirtualMachineState::running);
    // A second start() while running completes at once with the transition error.
    auto again = f.start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Invalid virtual machine state transition.");
    f.fake->stopGuest();
    // A second stop must not reach the delegate again; the expectation below holds only if the
    // fake reports once.
    f.fake->stopGuest();  // once only
    ASSERT_TRUE(wait_until([&] { return !f.calls().empty(); }));
    // An empty sync drains the queue: anything posted before it has run, so a duplicate callback
    // would now be visible in calls().
    f.q.sync([] { return 0; });
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"stopped in state " + stopped}));
  }
  {
    Fixture f;
    ASSERT_TRUE(f.start());
    f.fake->failGuest(Error("init died"));
    ASSERT_TRUE(wait_until([&] { return !f.calls().empty(); }));
    // The failure message is passed through unchanged, and the state is already error.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"failed: init died in state " + error}));
  }
}

// A failed start reports only through its completion: the state becomes error and a later
// stopGuest still produces no delegate call.
TEST(VirtualMachine, AFailedStartReportsItsErrorAndNoDelegateCall) {
  Fixture f;
  f.fake->failStartWith(Error("no kernel"));
  auto started = f.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "no kernel");
  EXPECT_EQ(f.q.sync([&] { return f.machine->state(); }), VirtualMachineState::error);
  f.fake->stopGuest();
  // Drains the queue so any callback from stopGuest would already have landed before calls() is
  // checked.
  f.q.sync([] { return 0; });
  EXPECT_TRUE(f.calls().empty());
}

// holdStart() keeps the fake's start pending until completeStart(), so the machine can be observed
// in the starting state.
TEST(VirtualMachine, AHeldStartKeepsTheMachineStarting) {
  Fixture f;
  f.fake->holdStart();
  std::promise<Result<void>> done;
  f.q.sync([&] {
    f.machine->start([&](Result<void> r) { done.set_value(std::move(r)); });
    return 0;
  });
  auto future = done.get_future();
  // The drain lets start()'s queued work run before the state is read.
  f.q.sync([] { return 0; });
  EXPECT_EQ(f.q.sync([&] { return f.machine->state(); }), VirtualMachineState::starting);
  // An empty Result<void> is success; the completion and the running state follow.
  f.fake->completeStart({});
  // kPatience bounds the wait, so a completion that never arrives fails the test instead of
  // hanging it.
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_EQ(f.q.sync([&] { return f.machine->state(); }), VirtualMachineState::running);
}

// Dropping the fixture's only strong reference expires the delegate; the stop must still move the
// machine to stopped, with nobody to tell.
TEST(VirtualMachine, TheDelegateIsHeldWeakly) {
  Fixture f;
  ASSERT_TRUE(f.start());
  std::weak_ptr<RecordingDelegate> weak = f.delegate;
  f.delegate.reset();
  EXPECT_TRUE(weak.expired());
  f.fake->stopGuest();
  // Two drains let the stop's queued work finish before the state is read.
  f.q.sync([] { return 0; });
  f.q.sync([] { return 0; });
  EXPECT_EQ(f.q.sync([&] { return f.machine->state(); }), VirtualMachineState::stopped);
}

// The handler receives the guest's end of each connection to port 5000; the uint32_t it ignores is
// not used here.
TEST(VirtioSocketDevice, ConnectsToServedGuestPortsOnly) {
  Fixture f;
  std::promise<common::UniqueFd> guestSide;
  f.fake->serveGuestPort(5000, [&](common::UniqueFd fd, uint32_t) { guestSide.set_value(std::move(fd)); });

  // Before start() there is nothing to connect to, so the connect fails.
  auto early = f.connect(5000);
  ASSERT_FALSE(early) << "not running yet";
  ASSERT_TRUE(f.start());
  auto unserved = f.connect(5001);
  ASSERT_FALSE(unserved);
  // A port the fake serves nothing on fails with the operating system's text for ECONNRESET.
  EXPECT_EQ(unserved.error().message(), common::os_error_text(ECONNRESET));

  auto connection = f.connect(5000);
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_EQ((*connection)->destinationPort(), 5000u);
  // The device picks the source port itself; the test only requires 1024 or above.
  EXPECT_GE((*connection)->sourcePort(), 1024u);
  common::UniqueFd guest = guestSide.get_future().get();
  ASSERT_TRUE(common::send_all((*connection)->fileDescriptor(), "ping"));
  char buffer[4];
  // MSG_WAITALL makes recv wait for all four bytes, so a short read cannot pass as success.
  ASSERT_EQ(::recv(guest.get(), buffer, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  (*connection)->close();
  // close() releases the descriptor, so the guest's next recv sees end of stream (0).
  EXPECT_EQ((*connection)->fileDescriptor(), -1);
  EXPECT_EQ(::recv(guest.get(), buffer, 4, 0), 0) << "closing the connection ends the guest's stream";
}

// holdConnects(true) parks connects inside the fake; the test then ends them one by one and checks
// each completion's outcome.
TEST(VirtioSocketDevice, HeldConnectsStayPendingUntilCompletedOrFailed) {
  Fixture f;
  f.fake->serveGuestPort(5000, [](common::UniqueFd, uint32_t) {});
  ASSERT_TRUE(f.start());
  f.fake->holdConnects(true);
  // One slot per connect; nullopt means that connect has not completed yet, true success, false
  // failure.
  std::vector<std::optional<bool>> outcomes(3);  // main queue only
  f.q.sync([&] {
    for (size_t i = 0; i < outcomes.size(); ++i) {
      // i is captured by value so each completion fills its own slot; all three are posted from a
      // single sync.
      f.device().connectToPort(5000, [&outcomes, i](auto r) { outcomes[i] = r.has_value(); });
    }
    return 0;
  });
  // Waits until the fake holds all three connects, then checks that no completion has run yet.
  ASSERT_TRUE(wait_until([&] { return f.fake->heldConnects() == 3; }));
  f.q.sync([] { return 0; });
  EXPECT_EQ(f.q.sync([&] { return outcomes; }), (std::vector<std::optional<bool>>(3)));
  // Held connects end in order: the first succeeds, the second fails with "refused".
  f.fake->completeHeldConnect();
  f.fake->failHeldConnect(Error("refused"));
  // The count drops when the fake is told, before the completions reach the queue.
  EXPECT_EQ(f.fake->heldConnects(), 1u) << "counted off when told, not when done";
  f.fake->holdConnects(false);
  while (f.fake->heldConnects() > 0) f.fake->completeHeldConnect();
  f.fake->failHeldConnect(Error("none held"));  // nothing to end
  ASSERT_TRUE(wait_until([&] { return f.q.sync([&] { return outcomes[2].has_value(); }); }));
  f.q.sync([] { return 0; });
  EXPECT_EQ(f.q.sync([&] { return outcomes; }), (std::vector<std::optional<bool>>{true, false, true}));
}

// Accepts or refuses as told, keeping what it accepts.
class Acceptor final : public VirtioSocketListenerDelegate {
 public:
  // Counts every question; an accepted connection is kept in kept, which keeps its descriptor open
  // for the test to use.
  bool shouldAcceptNewConnection(VirtioSocketListener&, std::shared_ptr<VirtioSocketConnection> connection,
                                 VirtioSocketDevice&) override {
    ++asked;
    if (accept) kept.push_back(std::move(connection));
    return accept;
  }
  bool accept = true;
  int asked = 0;
  std::vector<std::shared_ptr<VirtioSocketConnection>> kept;
};

// The guest connects to host ports; a connection succeeds only with a listener on the port whose
// delegate exists and accepts.
TEST(VirtioSocketDevice, TheListenersDelegateDecidesOnGuestConnections) {
  Fixture f;
  ASSERT_TRUE(f.start());
  auto acceptor = std::make_shared<Acceptor>();
  auto listener = std::make_shared<VirtioSocketListener>();
  listener->delegate = acceptor;
  f.q.sync([&] {
    f.device().setSocketListener(listener, 5001);
    return 0;
  });
  // connectFromGuest reports the guest's end as a descriptor, or nullopt when the connection is
  // refused.
  auto guestConnect = [&](uint32_t port) {
    std::promise<std::optional<common::UniqueFd>> done;
    f.fake->connectFromGuest(port, [&](std::optional<common::UniqueFd> fd) { done.set_value(std::move(fd)); });
    return done.get_future().get();
  };

  auto accepted = guestConnect(5001);
  ASSERT_TRUE(accepted);
  // The accepted connection is read on the queue thread, where the delegate stored it.
  std::shared_ptr<VirtioSocketConnection> kept = f.q.sync([&] { return acceptor->kept.at(0); });
  EXPECT_EQ(kept->destinationPort(), 5001u);
  ASSERT_TRUE(common::send_all(accepted->get(), "up"));
  char buffer[2];
  // Bytes the guest sends arrive on the descriptor the delegate kept.
  ASSERT_EQ(::recv(kept->fileDescriptor(), buffer, 2, MSG_WAITALL), 2);

  f.q.sync([&] {
    // accept is flipped on the queue thread, where the delegate reads it.
    acceptor->accept = false;
    return 0;
  });
  EXPECT_FALSE(guestConnect(5001));
  EXPECT_FALSE(guestConnect(5002)) << "nothing listens there";
  listener->delegate.reset();
  EXPECT_FALSE(guestConnect(5001)) << "a listener without a delegate refuses";
  // Only two questions were asked, the first connect and the refused one; port 5002 has no
  // listener, and a listener without a delegate refuses without asking.
  EXPECT_EQ(f.q.sync([&] { return acceptor->asked; }), 2);
  f.q.sync([&] {
    f.device().removeSocketListener(5001);
    return 0;
  });
  listener->delegate = acceptor;
  // With the listener removed from the device, restoring its delegate no longer lets 5001 connect.
  EXPECT_FALSE(guestConnect(5001)) << "removed";
}

// backendNamed looks names up in a table; the default table lacks fake, and kTestBackends adds it
// beside process and qemu.
TEST(Backend, ChosenByNameWithAClearErrorForAnUnknownOne) {
  EXPECT_FALSE(backendNamed("fake")) << "the shipped table has no fake";
  auto fake = backendNamed("fake", fake::kTestBackends);
  ASSERT_TRUE(fake);
  EXPECT_EQ((*fake)->name(), "fake");
  auto process = backendNamed("process", fake::kTestBackends);
  ASSERT_TRUE(process);
  EXPECT_EQ((*process)->name(), "process");
  auto unknown = backendNamed("qemu-kvm", fake::kTestBackends);
  ASSERT_FALSE(unknown);
  // The unknown-name error lists every name in the table it searched.
  EXPECT_EQ(unknown.error().message(), "unknown VZL_BACKEND \"qemu-kvm\" (this build has: process, qemu, fake)");

  ::setenv("VZL_BACKEND", "fake", 1);
  // backendFromEnvironment reads VZL_BACKEND and looks it up the same way, so fake fails with the
  // default table and an unknown name fails with either.
  EXPECT_FALSE(backendFromEnvironment());
  auto chosen = backendFromEnvironment(fake::kTestBackends);
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->name(), "fake");
  ::setenv("VZL_BACKEND", "nonsense", 1);
  EXPECT_FALSE(backendFromEnvironment(fake::kTestBackends));
  ::unsetenv("VZL_BACKEND");
}

// Unset, the backend is a virtual machine wherever QEMU can be run, and a
// process moon elsewhere.
TEST(Backend, TheDefaultIsQemuWhereItIsOnPath) {
  namespace t = verdanook::testing;
  // Two directories each hold a file named qemu-system-x86_64; only the one in "with" is
  // executable.
  t::TempDir dir;
  t::make_dirs(dir / "with");
  t::make_dirs(dir / "without");
  t::write_file(dir / "with/qemu-system-x86_64", "#!/bin/sh\n", 0755);
  t::write_file(dir / "without/qemu-system-x86_64", "not executable", 0644);
  // PATH is saved so it can be restored after the cases change it.
  const std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::unsetenv("VZL_BACKEND");
  struct Case {
    std::string path;
    std::string_view backend;
  };
  // The first case lists the non-executable copy first: it is skipped and qemu is still chosen.
  // The second case has only the non-executable copy, so process is chosen.
  for (const Case& c : {Case{dir / "without" + ":" + (dir / "with"), "qemu"}, Case{dir / "without", "process"}}) {
    ::setenv("PATH", c.path.c_str(), 1);
    // With VZL_BACKEND unset, the name defaultBackendName() gives is also the backend
    // backendFromEnvironment() builds.
    EXPECT_EQ(defaultBackendName(), c.backend) << c.path;
    auto chosen = backendFromEnvironment();
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)->name(), c.backend) << c.path;
  }
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(FakeScript, ReadsTheEnvironment) {
  ::setenv("VZL_FAKE_START_ERROR", "boom", 1);
  ::setenv("VZL_FAKE_STOP_AFTER_MS", "20", 1);
  ::setenv("VZL_FAKE_FAIL_AFTER_MS", "x", 1);
  ::setenv("VZL_FAKE_ECHO_PORTS", "5000,7,bad", 1);
  ::setenv("VZL_FAKE_CONSOLE", "echo", 1);
  // All five variables are cleared right after reading, before any check runs.
  const auto script = fake::Script::fromEnvironment();
  for (const char* name : {"VZL_FAKE_START_ERROR", "VZL_FAKE_STOP_AFTER_MS", "VZL_FAKE_FAIL_AFTER_MS",
                           "VZL_FAKE_ECHO_PORTS", "VZL_FAKE_CONSOLE"}) {
    ::unsetenv(name);
  }
  EXPECT_EQ(script.startError, "boom");
  EXPECT_EQ(script.stopAfterMs, 20);
  // An unparsable number ("x") leaves the value unset instead of failing; likewise "bad" is
  // dropped from the port list and the rest form the set {7, 5000}.
  EXPECT_EQ(script.failAfterMs, std::nullopt);
  EXPECT_EQ(script.echoPorts, (std::set<uint32_t>{7, 5000}));
  EXPECT_TRUE(script.consoleEcho);
}

// A scripted guest: port 5000 echoes, and the console echoes its input lines and acts on commands
// written to it.
TEST(FakeScript, EchoPortsAndConsoleServeAScriptedGuest) {
  fake::Script script;
  script.echoPorts = {5000};
  script.consoleEcho = true;
  QueueThread q;
  auto backend = std::make_shared<fake::FakeBackend>(script);
  // in carries console input to the guest and out carries its console output to the test.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  common::UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  // Non-blocking, so the read inside wait_until returns at once when no output is ready.
  ASSERT_TRUE(common::set_nonblocking(outRead.get()));  // the test polls it
  auto config = withSocketDevice();
  config.serialPorts.push_back({FileHandleSerialPortAttachment{inRead.get(), outWrite.get()}});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto machine = q.sync([&] {
    auto m = VirtualMachine::make(config, q.queue(), backend);
    m->setDelegate(delegate);
    return m;
  });
  std::promise<Result<std::shared_ptr<VirtioSocketConnection>>> connected;
  q.sync([&] {
    machine->start([&](Result<void> r) {
      ASSERT_TRUE(r);
      // The connect is made from inside start's completion, which runs on the queue thread once
      // the guest is running.
      machine->socketDevices()[0]->asVirtio()->connectToPort(5000, [&](auto c) { connected.set_value(std::move(c)); });
    });
    return 0;
  });
  auto connection = connected.get_future().get();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(common::send_all((*connection)->fileDescriptor(), "hello"));
  ::shutdown((*connection)->fileDescriptor(), SHUT_WR);
  char buffer[16];
  EXPECT_EQ(::recv((*connection)->fileDescriptor(), buffer, sizeof buffer, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  // A guest program's connections to host ports, from the console.
  auto acceptor = std::make_shared<Acceptor>();
  auto listener = std::make_shared<VirtioSocketListener>();
  listener->delegate = acceptor;
  q.sync([&] {
    machine->socketDevices()[0]->asVirtio()->setSocketListener(listener, 5001);
    return 0;
  });
  // "hi" is echoed only; "connect 5001 ping" makes the guest connect to the listener on 5001 and
  // send ping; "connect 5002 x" finds no listener there.
  ASSERT_TRUE(common::write_all(inWrite.get(), "hi\nconnect 5001 ping\nconnect 5002 x\n"));
  ASSERT_TRUE(wait_until([&] { return q.sync([&] { return acceptor->kept.size(); }) == 1; }));
  auto egress = q.sync([&] { return acceptor->kept[0]; });
  // Four bytes, "ping", and then the stream ends, so MSG_WAITALL returns early with 4.
  EXPECT_EQ(::recv(egress->fileDescriptor(), buffer, sizeof buffer, MSG_WAITALL), 4) << "ping, then end of input";
  ASSERT_TRUE(common::send_all(egress->fileDescriptor(), "pong"));
  egress->close();

  std::string console;
  // Console output is gathered until the guest has printed the reply it got on 5001 and the
  // refusal for 5002.
  ASSERT_TRUE(wait_until([&] {
    char chunk[256];
    const ssize_t n = ::read(outRead.get(), chunk, sizeof chunk);
    if (n > 0) console.append(chunk, size_t(n));
    return console.find("reply pong\n") != std::string::npos && console.find("refused\n") != std::string::npos;
  }));
  // The console echoes the input lines before their results.
  EXPECT_TRUE(console.starts_with("hi\nconnect 5001 ping\n")) << console;

  // poweroff ends the guest, which must reach the delegate before the machine is released on the
  // queue thread.
  ASSERT_TRUE(common::write_all(inWrite.get(), "poweroff\n"));
  ASSERT_TRUE(wait_until([&] { return !q.sync([&] { return delegate->calls; }).empty(); }));
  q.sync([&] {
    machine.reset();
    return 0;
  });
}

}  // namespace
}  // namespace verdanook::vzl
