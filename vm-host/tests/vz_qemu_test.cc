// verdanook-vz on the qemu backend: a real kernel under QEMU, with its
// console, data disk and network card on vz's attachments, and the guest's
// ends (power-off, panic, the VM host killed) as vz reports them. Each test
// is one boot of the test guest; TCG on a loaded machine boots in tens of
// seconds, so every wait is bounded by minutes and polls.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/spawn.h"
#include "network/frame_stream.h"
#include "tests/support/sockets.h"
#include "tests/support/testing.h"
#include "vm-host/qemu_moon.h"
#include "vm-host/vz_run.h"
#include "vm-host/vzl/process/test_moon.h"
#include "vm-host/vzl/qemu/test_reach.h"

namespace verdanook::vm_host {
namespace {

namespace t = verdanook::testing;
using common::UniqueFd;
using testing::kBootPatience;
using testing::kBootPatienceMs;
using testing::qemu_of;
using testing::QemuRun;
using namespace std::chrono_literals;

std::string line(std::string_view message) { return "verdanook-vz: " + std::string(message) + "\n"; }

uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The echo reply to an Ethernet frame carrying an ICMPv6 echo request (no
// extension headers), or nothing for any other frame.
std::optional<std::vector<uint8_t>> echo_reply(std::span<const uint8_t> frame) {
  constexpr size_t kEth = 14, kIp6 = 40;
  if (frame.size() < kEth + kIp6 + 8 || frame[12] != 0x86 || frame[13] != 0xdd) return std::nullopt;
  if (frame[kEth + 6] != 58 || frame[kEth + kIp6] != 128) return std::nullopt;
  std::vector<uint8_t> reply(frame.begin(), frame.end());
  std::copy(frame.begin() + 6, frame.begin() + 12, reply.begin());      // to its sender
  std::copy(frame.begin(), frame.begin() + 6, reply.begin() + 6);       // from whom it was sent to
  std::copy(frame.begin() + kEth + 24, frame.begin() + kEth + 40, reply.begin() + kEth + 8);
  std::copy(frame.begin() + kEth + 8, frame.begin() + kEth + 24, reply.begin() + kEth + 24);
  uint8_t* icmp = reply.data() + kEth + kIp6;
  const size_t length = reply.size() - kEth - kIp6;
  icmp[0] = 129;
  icmp[2] = icmp[3] = 0;
  // Pseudo-header: both addresses, the upper-layer length, next header.
  std::array<uint8_t, 40> pseudo{};
  std::copy(reply.begin() + kEth + 8, reply.begin() + kEth + 40, pseudo.begin());
  pseudo[34] = static_cast<uint8_t>(length >> 8);
  pseudo[35] = static_cast<uint8_t>(length);
  pseudo[39] = 58;
  uint16_t sum = sum16(pseudo.data(), pseudo.size());
  sum = sum16(icmp, length, sum);
  const uint16_t check = static_cast<uint16_t>(~sum);
  icmp[2] = static_cast<uint8_t>(check >> 8);
  icmp[3] = static_cast<uint8_t>(check);
  return reply;
}

// The network daemon's side of a moon's link socket, answering echo
// requests: what the VM host's network bridge connects to.
class EchoRouter {
 public:
  explicit EchoRouter(const std::string& path) : listener_(t::unix_listen(path, 4)) {
    EXPECT_TRUE(listener_) << path;
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoRouter() {
    stop_ = true;
    thread_.join();
  }
  int frames() const { return frames_.load(); }
  int echoes() const { return echoes_.load(); }

 private:
  void serve() {
    UniqueFd link;
    network::FrameStreamReader reader;
    while (!stop_) {
      pollfd p{link ? link.get() : listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (!link) {
        link = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        reader = network::FrameStreamReader();
        continue;
      }
      uint8_t buf[8192];
      const ssize_t n = ::read(link.get(), buf, sizeof buf);
      if (n <= 0) {
        link.reset();
        continue;
      }
      std::span<const uint8_t> bytes(buf, static_cast<size_t>(n));
      while (!bytes.empty()) {
        auto frame = reader.next(bytes);
        if (!frame) {
          link.reset();
          break;
        }
        if (!*frame) continue;
        ++frames_;
        auto reply = echo_reply(**frame);
        if (!reply) continue;
        auto message = network::frame_stream_message(*reply);
        if (message &&
            ::send(link.get(), message->data(), message->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message->size()))
          ++echoes_;
      }
    }
  }

  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0}, echoes_{0};
  std::thread thread_;
};

// The value of the line "<field>:\t<value>" in `status`, white space trimmed.
std::string status_field(const std::string& status, std::string_view field) {
  const size_t at = status.find("\n" + std::string(field) + ":\t");
  if (at == std::string::npos) return "(none)";
  const size_t from = at + field.size() + 3;
  std::string value = status.substr(from, status.find('\n', from) - from);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

class VzQemuTest : public testing::QemuMoonTest {};

TEST_F(VzQemuTest, AGuestTalksOverItsConsoleReadsItsDiskAnswersPingsAndPowersOff) {
  const std::string disk = make_disk();
  EchoRouter router(dir_ / "link.sock");
  QemuRun run(write_config(",\"dataDisk\":\"" + disk + "\",\"network\":{\"socket\":\"" + (dir_ / "link.sock") +
                           "\",\"mac\":\"02:5a:00:00:00:07\",\"address\":\"fd56:6572:6461:6e6f::2\"}"));
  ASSERT_TRUE(run.saw_console("moon: ready", kBootPatience)) << run.console() << "\n" << run.report();
  EXPECT_TRUE(run.saw_error("zuzi started", 1s)) << run.errors();

  // The console both ways, and the disk is the leased descriptor: renaming
  // the file changes nothing, and the lease holds while the guest runs.
  const std::string moved = dir_ / "moved.img";
  ASSERT_EQ(::rename(disk.c_str(), moved.c_str()), 0);
  run.type("echo disk=$(dd if=/dev/vda bs=1 skip=65600 count=8 2>/dev/null)");
  EXPECT_TRUE(run.saw_console("disk=_BHRfS_M", kBootPatience)) << run.console();
  EXPECT_FALSE(disk_is_free(moved));

  // Real frames from the guest's virtio card reach the link socket, and the
  // answers find their way back in.
  run.type(
      "ip link set eth0 arp off; ip link set eth0 mtu 1280; ip link set eth0 up; "
      "ip -6 addr add fd56:6572:6461:6e6f::2/64 dev eth0; ping6 -c 3 -w 120 fd56:6572:6461:6e6f::1 >/dev/null && echo ping=ok || echo ping=failed");
  EXPECT_TRUE(run.saw_console("ping=", kBootPatience)) << run.console();
  EXPECT_NE(run.console().find("ping=ok"), std::string::npos) << run.console();
  EXPECT_GE(router.echoes(), 1);

  run.type("poweroff -f");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(run.errors().ends_with(line("guest stopped"))) << run.errors();
  EXPECT_EQ(run.errors().find("guest failed"), std::string::npos);
  EXPECT_TRUE(disk_is_free(moved)) << "the lease ends with the VM host";
}

// On a terminal, as a person runs it: the guest's console is that
// terminal's text, but its settings stay as they were (QEMU never sees the
// terminal). A panic in the guest is a guest failure.
TEST_F(VzQemuTest, AGuestPanicIsAGuestFailureAndTheTerminalKeepsItsSettings) {
  common::PtyOptions options;
  options.argv = {testing::vz(), write_config("")};
  options.environment = testing::vz_environment({"VZL_BACKEND=qemu"});
  auto vz = common::spawn_pty(options);
  ASSERT_TRUE(vz);
  termios before{};
  ASSERT_EQ(::tcgetattr(vz->master.get(), &before), 0);
  vzl::process::test_moon::Console terminal;
  terminal.attach(vz->master.get());
  ASSERT_TRUE(terminal.saw("moon: ready", kBootPatience)) << terminal.seen();
  termios during{};
  ASSERT_EQ(::tcgetattr(vz->master.get(), &during), 0);
  EXPECT_EQ(during.c_lflag, before.c_lflag);
  EXPECT_EQ(during.c_iflag, before.c_iflag);
  EXPECT_EQ(during.c_oflag, before.c_oflag);

  ASSERT_TRUE(common::write_all(vz->master.get(), "echo c > /proc/sysrq-trigger\n"));
  // The terminal ends its lines with "\r\n".
  EXPECT_TRUE(terminal.saw("verdanook-vz: guest failed: Guest crashed\r\n", kBootPatience)) << terminal.seen();
  auto status = vz->child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
}

// QEMU holds the guest's memory and parses all it does: it runs under its
// own seccomp filter, with no capability, none of vz's environment, and,
// when vz is root, as its moon's own user in namespaces of its own with a
// root that holds only what it opens itself; and the guest still runs to
// its power-off. Its kernel and initramfs here are readable by their owner
// alone.
TEST_F(VzQemuTest, QemuRunsConfinedAndUnprivileged) {
  const std::string disk = make_disk();
  for (std::string* artifact : {&image_.kernel, &image_.initramfs}) {
    const std::string copy = dir_ / artifact->substr(artifact->rfind('/') + 1);
    t::write_file(copy, t::read_file(*artifact), 0600);
    *artifact = copy;
  }
  QemuRun run(write_config(",\"dataDisk\":\"" + disk + "\""));
  ASSERT_TRUE(run.saw_console("moon: ready", kBootPatience)) << run.console() << "\n" << run.report();
  const pid_t qemu = qemu_of(run.pid());
  ASSERT_GT(qemu, 0);
  const std::string status = t::read_file("/proc/" + std::to_string(qemu) + "/status");
  EXPECT_EQ(status_field(status, "Seccomp"), "2") << status;
  EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");
  EXPECT_EQ(status_field(status, "CapEff"), "0000000000000000");
  EXPECT_EQ(status_field(status, "CapPrm"), "0000000000000000");
  EXPECT_EQ(t::read_file("/proc/" + std::to_string(qemu) + "/environ"), "");
  if (t::is_root()) {
    const auto ids = vzl::qemu::test_reach::ids_of(qemu);
    ASSERT_TRUE(ids);
    const std::string uid = std::to_string(ids->uid), gid = std::to_string(ids->gid);
    EXPECT_NE(ids->uid, 0u);
    EXPECT_NE(ids->uid, t::nobody_uid()) << "a user others share";
    EXPECT_EQ(status_field(status, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(status_field(status, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(status_field(status, "Groups"), "");
    EXPECT_EQ(status_field(status, "NSpid"), std::to_string(qemu) + "\t1");
    for (const char* kind : {"mnt", "pid", "ipc", "net", "uts"})
      EXPECT_TRUE(vzl::qemu::test_reach::own_namespace(qemu, kind)) << kind;
    EXPECT_EQ(vzl::qemu::test_reach::mounts_beyond(qemu, vzl::qemu::test_reach::kJailView), std::vector<std::string>{});
  }
  run.type("echo disk=$(dd if=/dev/vda bs=1 skip=65600 count=8 2>/dev/null)");
  EXPECT_TRUE(run.saw_console("disk=_BHRfS_M", kBootPatience)) << run.console();
  run.type("poweroff -f");
  EXPECT_EQ(run.wait(), 0) << run.errors();
  EXPECT_TRUE(run.errors().ends_with(line("guest stopped"))) << run.errors();
}

// The accelerator is KVM, TCG or the probe's choice; anything else, or a
// KVM that QEMU's user cannot open, is a start failure in one line.
TEST_F(VzQemuTest, AnAcceleratorThatCannotBeUsedFailsTheStart) {
  auto [status, errors] = [&] {
    testing::VzRun run({write_config("")}, {"VZL_BACKEND=qemu", "VZL_QEMU_ACCEL=hvf"});
    const int code = run.wait();
    return std::pair{code, run.errors()};
  }();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, line("start failed: VZL_QEMU_ACCEL is \"hvf\"; it takes kvm or tcg"));

  // The rest needs a KVM that QEMU's user may not open.
  struct stat kvm{};
  if (!t::is_root()) GTEST_SKIP() << t::machine_reason("QEMU runs as another user only for root");
  if (::stat("/dev/kvm", &kvm) != 0) GTEST_SKIP() << t::machine_reason("no /dev/kvm");
  if ((kvm.st_mode & 066) != 0) GTEST_SKIP() << t::machine_reason("/dev/kvm is open to users other than root");
  testing::VzRun run({write_config("")}, {"VZL_BACKEND=qemu", "VZL_QEMU_ACCEL=kvm"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.errors(),
            line("start failed: qemu-system-x86_64: -accel kvm: failed to initialize kvm: Permission denied"));
}

// A VM host killed outright takes its QEMU with it, so the disk's lock,
// which QEMU's copies of the descriptor would otherwise keep, is let go.
TEST_F(VzQemuTest, AKilledVmHostLeavesNoGuestHoldingTheDisk) {
  const std::string disk = make_disk();
  QemuRun run(write_config(",\"dataDisk\":\"" + disk + "\""));
  ASSERT_TRUE(run.saw_console("moon: ready", kBootPatience)) << run.console() << "\n" << run.report();
  EXPECT_FALSE(disk_is_free(disk));
  run.signal(SIGKILL);
  run.wait();
  EXPECT_TRUE(t::wait_until([&] { return disk_is_free(disk); }, kBootPatienceMs));
}

// Two moons at once: a guest that escaped into its QEMU (a process with
// that QEMU's identity) can neither read the other moon's QEMU's memory,
// nor take its disk's descriptor, nor signal it.
TEST_F(VzQemuTest, TwoMoonsQemusCannotReachEachOther) {
  if (!t::is_root()) GTEST_SKIP() << "QEMU runs as its moon's own user only for root";
  const std::string disk = make_disk();
  // The disk only B has: what A's guest would want to take.
  const std::string config_a = dir_ / "a.json", config_b = dir_ / "b.json";
  ASSERT_EQ(::rename(write_config("").c_str(), config_a.c_str()), 0);
  ASSERT_EQ(::rename(write_config(",\"dataDisk\":\"" + disk + "\"").c_str(), config_b.c_str()), 0);
  QemuRun a(config_a);
  QemuRun b(config_b);
  ASSERT_TRUE(a.saw_console("moon: ready", kBootPatience)) << a.console() << a.errors();
  ASSERT_TRUE(b.saw_console("moon: ready", kBootPatience)) << b.console() << b.errors();
  const pid_t qemu_a = qemu_of(a.pid()), qemu_b = qemu_of(b.pid());
  ASSERT_GT(qemu_a, 0);
  ASSERT_GT(qemu_b, 0);
  const auto ids_a = vzl::qemu::test_reach::ids_of(qemu_a), ids_b = vzl::qemu::test_reach::ids_of(qemu_b);
  ASSERT_TRUE(ids_a && ids_b);
  EXPECT_NE(ids_a->uid, ids_b->uid);

  // Any of B's descriptors (3 is the first it was given; its disk's are others).
  const vzl::qemu::test_reach::Reach reach = vzl::qemu::test_reach::reach(*ids_a, qemu_b, 3);
  EXPECT_NE(reach.memory, 0) << "A's QEMU read B's guest memory";
  EXPECT_NE(reach.descriptor, 0) << "A's QEMU took one of B's descriptors";
  EXPECT_EQ(reach.signal, EPERM) << "A's QEMU may signal B's";
  b.type("echo disk=$(dd if=/dev/vda bs=1 skip=65600 count=8 2>/dev/null)");
  EXPECT_TRUE(b.saw_console("disk=_BHRfS_M", kBootPatience)) << b.console();

  for (QemuRun* run : {&a, &b}) {
    run->type("poweroff -f");
    EXPECT_EQ(run->wait(), 0) << run->errors();
  }
}

}  // namespace
}  // namespace verdanook::vm_host
