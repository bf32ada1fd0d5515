// A QEMU in its guest's hands, as far as verdanook-vz can tell: run by the
// qemu backend in QEMU's place (as qemu-system-x86_64 on PATH), it answers
// the monitor, negotiates the vhost-user vsock device, and once the
// "initramfs" it is given says "go" (QEMU sees no folder of the host's, only
// the descriptors it is handed), does to the device what the "kernel" it
// is given names. Then it answers the monitor until it is told to quit, or exits at
// once where the attack says so. Test code only.
//
// Attacks (the kernel file's first line):
//   pipe-call        a broken pipe as the transmit ring's call, then traffic
//   pipe-error       a broken pipe as its error descriptor, then a broken ring
//   timer-kick       a timerfd firing every microsecond as its kick
//   semaphore-kick   a semaphore eventfd holding 2^64 - 2 as its kick
//   memfd-call       a memfd as the receive ring's call, then traffic
//   vast-memory      7 regions of 16 TiB of a sparse 127 TiB memfd
//   blocking-kick    a kick made blocking behind the device's back, then exit
//   blocking-call    a call made blocking and full, then traffic, then exit
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "vm-host/vzl/qemu/test_front_end.h"

namespace verdanook::vzl::qemu {
namespace {

using namespace std::chrono_literals;
using testing::FakeFrontEnd;
namespace hostile = testing::hostile;

constexpr auto kPatience = std::chrono::minutes(2);

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "hostile-qemu: %s\n", why.c_str());
  std::_Exit(2);
}

// The number after "fd=" in a -chardev value with `id`.
int chardevFd(int argc, char** argv, std::string_view id) {
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view value = argv[i + 1];
    if (std::string_view(argv[i]) != "-chardev" || value.find("id=" + std::string(id) + ",") == std::string::npos)
      continue;
    const size_t at = value.find("fd=");
    if (at != std::string_view::npos) return std::atoi(value.data() + at + 3);
  }
  fail("no chardev " + std::string(id));
}

// The descriptor behind QEMU's `option` argument (/proc/self/fd/N).
int artifactFd(int argc, char** argv, std::string_view option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != option) continue;
    const std::string_view path = argv[i + 1];
    return std::atoi(path.data() + path.rfind('/') + 1);
  }
  fail("no " + std::string(option));
}

std::string attackNamed(int argc, char** argv) {
  char text[64] = {};
  if (::pread(artifactFd(argc, argv, "-kernel"), text, sizeof text - 1, 0) <= 0) fail("cannot read the kernel");
  std::string name(text);
  return name.substr(0, name.find('\n'));
}

// The monitor: one JSON object per line each way.
class Monitor {
 public:
  explicit Monitor(int fd) : fd_(fd) {}
  void greet() { say(R"({"QMP": {"version": {}, "capabilities": []}})"); }
  // The next command's line; "" at the end of input or after `limit`.
  std::string next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
      char chunk[1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void answer() { say(R"({"return": {}})"); }

 private:
  void say(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) fail("monitor");
  }
  int fd_;
  std::string buffer_;
};

// Waits until the test appends "go" to the initramfs it handed vz.
void awaitGo(int argc, char** argv) {
  const int initrd = artifactFd(argc, argv, "-initrd");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    char text[256] = {};
    if (::pread(initrd, text, sizeof text - 1, 0) > 0 && std::strstr(text, "go\n") != nullptr) return;
    if (std::chrono::steady_clock::now() > deadline) fail("no go");
    std::this_thread::sleep_for(10ms);
  }
}

// The device pushes on both rings: a packet for a connection it does not
// have is used, and answered with a reset.
void traffic(FakeFrontEnd& fake) {
  fake.sendPacket(FakeFrontEnd::header(VsockOp::rw, 1, 4000));
  if (!fake.transmitted()) fail("the packet was not taken");
}

// Does `attack`; true when QEMU then exits by itself.
bool attack(FakeFrontEnd& fake, std::string_view name) {
  common::UniqueFd passed;
  if (name == "vast-memory") {
    constexpr uint64_t kTiB = uint64_t{1} << 40;
    passed = hostile::sparseMemory(127 * kTiB);
    fake.send(VhostRequest::setMemTable, hostile::memoryTable(7, 16 * kTiB, testing::kGuestBase, testing::kUserBase),
              std::vector<int>(7, passed.get()), kVhostVersion | kVhostFlagNeedReply);
    fake.reply();
    return false;
  }
  if (name == "blocking-kick" || name == "blocking-call") {
    const bool kick = name == "blocking-kick";
    passed = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    (kick ? fake.passed[kTxQueue].kick : fake.passed[kRxQueue].call) = passed.get();
    fake.startRings();
    // The same open file as the device's copy: the flag is cleared for both.
    ::fcntl(passed.get(), F_SETFL, ::fcntl(passed.get(), F_GETFL) & ~O_NONBLOCK);
    const uint64_t count = kick ? 1 : UINT64_MAX - 1;
    if (::write(passed.get(), &count, sizeof count) != 8) fail("cannot fill the eventfd");
    if (!kick) traffic(fake);
    return true;
  }
  if (name == "pipe-call") {
    passed = hostile::brokenPipe();
    fake.passed[kTxQueue].call = passed.get();
  } else if (name == "pipe-error") {
    passed = hostile::brokenPipe();
    fake.passed[kTxQueue].error = passed.get();
  } else if (name == "timer-kick") {
    passed = hostile::fastTimer();
    fake.passed[kTxQueue].kick = passed.get();
  } else if (name == "semaphore-kick") {
    passed = hostile::fullSemaphore();
    fake.passed[kTxQueue].kick = passed.get();
  } else if (name == "memfd-call") {
    passed = common::UniqueFd(::memfd_create("call", MFD_CLOEXEC));
    fake.passed[kRxQueue].call = passed.get();
  } else {
    fail("no attack named \"" + std::string(name) + "\"");
  }
  if (!fake.tryStartRings()) return false;  // refused: the moon ends
  traffic(fake);
  if (name == "pipe-error") {
    fake.availIdx(kTxQueue).store(static_cast<uint16_t>(fake.availIdx(kTxQueue).load() + testing::kRingSize + 1));
    fake.kick(kTxQueue);
  }
  // Taken: the device has no reason to end the session.
  return name == "semaphore-kick";
}

int run(int argc, char** argv) {
  const std::string name = attackNamed(argc, argv);
  Monitor monitor(chardevFd(argc, argv, "qmp"));
  monitor.greet();
  for (int i = 0; i < 2; ++i) {  // qmp_capabilities, cont
    if (monitor.next(kPatience).empty()) fail("no command");
    monitor.answer();
  }
  FakeFrontEnd fake{common::UniqueFd(chardevFd(argc, argv, "v0"))};
  fake.negotiate();
  awaitGo(argc, argv);
  if (attack(fake, name)) return 0;
  for (;;) {
    const std::string command = monitor.next(kPatience);
    if (command.empty()) return 0;
    monitor.answer();
    if (command.find("\"quit\"") != std::string::npos) return 0;
  }
}

}  // namespace
}  // namespace verdanook::vzl::qemu

int main(int argc, char** argv) {
  try {
    return verdanook::vzl::qemu::run(argc, argv);
  } catch (const std::exception& e) {
    verdanook::vzl::qemu::fail(e.what());
  }
}
