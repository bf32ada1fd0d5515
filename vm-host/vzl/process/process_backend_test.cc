/*
 * Drives a machine on the process backend end to end from the test thread: each fixture makes
 * console pipes, a datagram pair for eth0 and a configuration, makes and starts the machine on a
 * QueueThread's main queue, then reads the moon's console and types shell lines into it. Recorder
 * turns the delegate's two end callbacks into a promise that wait_end waits on for a bounded time,
 * and Acceptor decides guest-to-host connections and keeps those it accepts. Every call on the
 * machine or its devices goes through queue_.sync, because the backend is called on the main queue
 * only. Tests that boot a moon skip where the host cannot run moons and fail anywhere else.
 */
#include "vm-host/vzl/process/process_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/socket_io.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/process/test_moon.h"
#include "vm-host/vzl/test_queue.h"
#include "vm-host/vzl/virtual_machine.h"

namespace verdanook::vzl::process {
namespace {

namespace t = verdanook::testing;
using common::UniqueFd;

// A std::promise takes one value, so one Recorder serves the end of one machine; the loop test
// makes a new one for each moon.
class Recorder final : public VirtualMachineDelegate {
 public:
  void guestDidStopVirtualMachine(VirtualMachine&) override { end.set_value("stopped"); }
  void virtualMachineDidStopWithError(VirtualMachine&, const Error& error) override {
    end.set_value("failed: " + error.message());
  }
  std::promise<std::string> end;
};

class Acceptor final : public VirtioSocketListenerDelegate {
 public:
  bool shouldAcceptNewConnection(VirtioSocketListener&, std::shared_ptr<VirtioSocketConnection> connection,
                                 VirtioSocketDevice&) override {
    // A refused connection shows in the moon as a reset (ECONNRESET), which the first test reads
    // on the console.
    if (!accept) return false;
    accepted.push_back(std::move(connection));
    return true;
  }
  bool accept = true;
  // Holding the shared pointers keeps the accepted connections open while the test reads from
  // them.
  std::vector<std::shared_ptr<VirtioSocketConnection>> accepted;  // main queue only
};

// A machine on the process backend booting the test moon, its console on
// pipes, a Btrfs disk image, eth0 on a datagram pair.
class ProcessMachineTest : public ::testing::Test {
 protected:
  // Without root the test skips before any descriptor is made; with root, a test whose moon cannot
  // start still skips in START_OR_SKIP.
  void SetUp() override {
    if (!t::is_root()) GTEST_SKIP() << t::machine_reason("process moons need root");
    int in[2], out[2], pair[2];
    // The test writes console_in_ and the moon reads console_in_read_; the moon writes
    // console_out_write_ and the test reads console_out_.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    console_in_read_.reset(in[0]);
    console_in_.reset(in[1]);
    console_out_.reset(out[0]);
    console_out_write_.reset(out[1]);
    vm_end_.reset(pair[0]);
    bridge_end_.reset(pair[1]);
    // The kernel file only has to exist for the boot loader's configuration; its contents are
    // never run.
    t::write_file(dir_ / "kernel", "not run by process moons");
  }

  VirtualMachineConfiguration configuration(std::string initramfs) {
    VirtualMachineConfiguration c;
    // The command line is what the first test reads back from /proc/cmdline inside the moon.
    c.bootLoader = LinuxBootLoader{dir_ / "kernel", std::move(initramfs), "console=hvc0 marker=7"};
    c.memorySize = VirtualMachineConfiguration::minimumAllowedMemorySize();
    // One default socket device, which the first test reaches through asVirtio.
    c.socketDevices.emplace_back();
    c.serialPorts.push_back({FileHandleSerialPortAttachment{console_in_read_.get(), console_out_write_.get()}});
    c.networkDevices.push_back(
        {MACAddress::parse("02:86:a4:27:75:7a"), FileHandleNetworkDeviceAttachment{vm_end_.get()}});
    return c;
  }

  std::string initramfs() { return test_moon::initramfs(); }

  std::shared_ptr<VirtualMachine> make(VirtualMachineConfiguration c) {
    // Making the machine and setting its delegate run on the queue's thread, which lives as long
    // as the fixture.
    return queue_.sync([&] {
      auto machine = VirtualMachine::make(std::move(c), queue_.queue(), std::make_shared<ProcessBackend>());
      machine->setDelegate(recorder_);
      return machine;
    });
  }

  Result<void> start(const std::shared_ptr<VirtualMachine>& machine) {
    std::promise<Result<void>> done;
    queue_.sync([&] {
      machine->start([&](Result<void> r) { done.set_value(std::move(r)); });
      return 0;
    });
    // The completion runs later on the main queue, so the test thread blocks here rather than
    // inside sync, which would leave the queue unable to run it.
    return done.get_future().get();
  }

  std::string read_until(std::string_view needle) {
    // seen_ keeps everything read, and the search covers all of it, so a needle already seen
    // matches at once; the loop test clears the console for each moon for that reason.
    console_.attach(console_out_.get());
    return console_.read_until(needle);
  }
  void type(std::string_view line) { ASSERT_TRUE(common::write_all(console_in_.get(), std::string(line) + "\n")); }

  std::string wait_end() {
    auto f = recorder_->end.get_future();
    // Bounded by kPatience, so a moon that never ends fails with "still running" instead of
    // hanging the test.
    if (f.wait_for(t::kPatience) != std::future_status::ready) return "still running";
    return f.get();
  }

  t::TempDir dir_;
  testing::QueueThread queue_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  UniqueFd console_in_read_, console_in_, console_out_, console_out_write_, vm_end_, bridge_end_;
  test_moon::Console console_;
};

// Skips where the machine cannot run moons at all; anywhere else a moon that
// does not start is a failure.
#define START_OR_SKIP(machine)                                                            \
  if (auto why = test_moon::moons_unavailable()) GTEST_SKIP() << t::machine_reason(*why); \
  if (auto started = start(machine); !started) FAIL() << started.error().message()

TEST_F(ProcessMachineTest, BootsTheMoonServesItsSocketsAndStopsOnPowerOff) {
  auto machine = make(configuration(initramfs()));
  START_OR_SKIP(machine);
  EXPECT_EQ(queue_.sync([&] { return machine->state(); }), VirtualMachineState::running);
  read_until("moon: ready");
  // The shell expands $(cat /proc/cmdline), so only the output reads "cmdline=console=hvc0
  // marker=7"; the typed line holds "$(cat" where the output holds the command line.
  type("echo \"cmdline=$(cat /proc/cmdline)\"");
  EXPECT_NE(read_until("marker=7").find("cmdline=console=hvc0 marker=7"), std::string::npos) << console_.seen();

  // Host to guest: the agent in the moon bridges port 5000 to the supervisor.
  type(test_moon::kStartAgents);
  read_until("agents=up");
  auto device = queue_.sync([&] { return machine->socketDevices().front()->asVirtio(); });
  ASSERT_NE(device, nullptr);
  std::shared_ptr<VirtioSocketConnection> control;
  // The agent may not listen on port 5000 yet when "agents=up" is printed, so the connect is tried
  // until one succeeds, each try waiting for its completion off the queue.
  t::wait_until([&] {
    std::promise<Result<std::shared_ptr<VirtioSocketConnection>>> done;
    queue_.sync([&] {
      device->connectToPort(5000, [&](auto r) { done.set_value(std::move(r)); });
      return 0;
    });
    auto r = done.get_future().get();
    if (r) control = *r;
    return r.has_value();
  });
  ASSERT_TRUE(control);
  EXPECT_EQ(control->destinationPort(), 5000u);
  EXPECT_GE(control->sourcePort(), 1024u);
  // One "status" request, a half-close, and the whole answer must be the idle supervisor's.
  EXPECT_EQ(test_moon::half_closed_exchange(control->fileDescriptor(), "status\n"), test_moon::kIdleStatus)
      << console_.seen();

  // Guest to host port 5001: refused, then accepted.
  auto acceptor = std::make_shared<Acceptor>();
  auto listener = std::make_shared<VirtioSocketListener>();
  listener->delegate = acceptor;
  // accept is cleared before the listener is set, so the first guest connection to port 5001 is
  // refused.
  queue_.sync([&] {
    acceptor->accept = false;
    device->setSocketListener(listener, 5001);
    return 0;
  });
  // The console line proves the refusal reached the guest as a reset; "egress=tried" marks that
  // the attempt is over.
  type("verdanook-zuzi-uds --egress-listen 8080 & sleep 0.3; echo refused | nc 127.0.0.1 8080; echo egress=tried");
  EXPECT_NE(read_until("egress=tried").find("egress connection ended: " + common::os_error_text(ECONNRESET)),
            std::string::npos)
      << console_.seen();
  queue_.sync([&] {
    acceptor->accept = true;
    return 0;
  });
  type("echo hello | nc 127.0.0.1 8080 &");
  // The accepted list is read on the main queue only, so each poll goes through sync.
  ASSERT_TRUE(t::wait_until([&] { return queue_.sync([&] { return !acceptor->accepted.empty(); }); }));
  auto egress = queue_.sync([&] { return acceptor->accepted.front(); });
  EXPECT_EQ(egress->destinationPort(), 5001u);
  std::string hello;
  char buf[256];
  // Reads until the six bytes of "hello\n" have come, or the stream ends or fails.
  for (ssize_t n; hello.size() < 6 && (n = ::read(egress->fileDescriptor(), buf, sizeof buf)) > 0;)
    hello.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(hello, "hello\n");

  // A forced power-off inside the moon must be reported as guestDidStop and leave the machine
  // stopped.
  type("poweroff -f");
  EXPECT_EQ(wait_end(), "stopped");
  EXPECT_EQ(queue_.sync([&] { return machine->state(); }), VirtualMachineState::stopped);
}

TEST_F(ProcessMachineTest, AnyOtherEndOfInitIsAFailure) {
  auto machine = make(configuration(initramfs()));
  START_OR_SKIP(machine);
  read_until("moon: ready");
  // The shell's exit ends the moon's init with status 3, which is reported as an error with that
  // status.
  type("exit 3");
  EXPECT_EQ(wait_end(), "failed: guest init exited with status 3");
}

TEST_F(ProcessMachineTest, AStartWithoutItsInitramfsFails) {
  // The missing initramfs fails the start itself and leaves the machine in the error state.
  auto machine = make(configuration(dir_ / "missing.cpio.gz"));
  auto started = start(machine);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "cannot read the initial RAM disk: " + common::os_error_text(ENOENT));
  EXPECT_EQ(queue_.sync([&] { return machine->state(); }), VirtualMachineState::error);
}

// The initramfs is opened without following a link: one swapped in after
// the configuration was checked cannot make another file the moon's root.
TEST_F(ProcessMachineTest, AnInitramfsThatIsALinkIsNotRead) {
  const std::string link = dir_ / "initramfs.cpio";
  // The link points to the real initramfs, so ELOOP can only come from opening it without
  // following links.
  ASSERT_EQ(::symlink(initramfs().c_str(), link.c_str()), 0);
  auto machine = make(configuration(link));
  auto started = start(machine);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "cannot read the initial RAM disk: " + common::os_error_text(ELOOP));
}

// The loop device whose backing file is `image` ("/dev/loopN"), or "".
std::string loop_device_of(const std::string& image) {
  // An error_code keeps iteration from throwing; a /sys/block that cannot be read ends the loop
  // with "".
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/sys/block", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("loop")) continue;
    const std::string backing =
        common::read_regular_file((it->path() / "loop/backing_file").string(), 4096).value_or("");
    // The backing_file attribute ends in a newline, hence the comparison with image + "\n".
    if (backing == image + "\n") return "/dev/" + name;
  }
  return {};
}

// However the moon ends, the VM host detaches its disk's loop device
// itself, so the disk is free for the next moon: even when the device's
// autoclear flag was cleared meanwhile (as a moon once could), and even
// though a loop device holds the disk's lock as long as it is attached.
TEST_F(ProcessMachineTest, EveryEndDetachesTheDisksLoopDevice) {
  // Three ends: a power-off, a failure of init, and the machine dropped while its moon still runs.
  enum class End { poweroff, failure, dropped };
  for (End end : {End::poweroff, End::failure, End::dropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    const std::string image = dir_ / ("disk" + std::to_string(static_cast<int>(end)) + ".img");
    // A 1 MiB image of zeros for each end, under its own name.
    t::write_file(image, std::string(1 << 20, '\0'));
    UniqueFd lease(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lease);
    // A non-blocking exclusive lock proves the image is free before the moon takes it.
    ASSERT_EQ(::flock(lease.get(), LOCK_EX | LOCK_NB), 0);
    auto c = configuration(initramfs());
    // The disk is named by the leased descriptor's /dev/fd path, so the machine opens the same
    // file the test locked.
    auto disk =
        DiskImageStorageDeviceAttachment::make("/dev/fd/" + std::to_string(lease.get()), false,
                                               DiskImageCachingMode::automatic, DiskImageSynchronizationMode::full);
    ASSERT_TRUE(disk);
    c.storageDevices.push_back({*disk});
    // A new Recorder, since the previous one's promise was already set.
    recorder_ = std::make_shared<Recorder>();
    auto machine = make(std::move(c));
    START_OR_SKIP(machine);
    lease.reset();  // the loop device alone holds the disk and its lock now
    const std::string device = loop_device_of(image);
    if (device.empty()) GTEST_SKIP() << "the loop device's backing file is not in /sys/block";
    {
      // With LO_FLAGS_AUTOCLEAR cleared the kernel no longer detaches the device on its last
      // close, so only the VM host's own detaching can free the disk.
      UniqueFd loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(loop);
      loop_info64 info{};
      ASSERT_EQ(::ioctl(loop.get(), LOOP_GET_STATUS64, &info), 0);
      info.lo_flags &= ~static_cast<uint32_t>(LO_FLAGS_AUTOCLEAR);
      ASSERT_EQ(::ioctl(loop.get(), LOOP_SET_STATUS64, &info), 0);
    }
    // Without this the previous moon's "moon: ready" would satisfy the next read at once.
    console_.clear();
    read_until("moon: ready");
    switch (end) {
      case End::poweroff:
        type("poweroff -f");
        EXPECT_EQ(wait_end(), "stopped");
        break;
      case End::failure:
        type("exit 3");
        EXPECT_EQ(wait_end(), "failed: guest init exited with status 3");
        break;
      case End::dropped: break;
    }
    // The machine is released on the main queue, so its teardown runs on that thread.
    queue_.sync([&] { machine.reset(); });
    EXPECT_TRUE(t::wait_until([&] { return loop_device_of(image).empty(); })) << device << " still holds the disk";
    // "flock -n" fails while anyone still holds the lock, so status 0 means the loop device
    // released the disk.
    EXPECT_EQ(t::run_command({"flock", "-n", image, "true"}).status, 0) << "the disk stays locked";
  }
}

}  // namespace
}  // namespace verdanook::vzl::process
