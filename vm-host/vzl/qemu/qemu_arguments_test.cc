/*
 * Checks qemuArguments case by case. Each case starts from basic() and numbers(), applies its
 * setUp, then requires each listed group to appear as consecutive arguments. Each listed word must
 * be absent from every argument except the value of -append. Other tests show that the accelerator
 * changes only its own pair, and that commas in option values are doubled.
 */
#include "vm-host/vzl/qemu/qemu_arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/testing.h"

namespace verdanook::vzl::qemu {
namespace {

namespace t = verdanook::testing;

using Args = std::vector<std::string>;

// Whether `part` occurs in `argv` as consecutive arguments.
bool contains(const Args& argv, const Args& part) {
  // std::search finds `part` as one run of adjacent arguments, not as scattered members.
  return std::search(argv.begin(), argv.end(), part.begin(), part.end()) != argv.end();
}

// Joins the arguments with spaces, only for failure messages.
std::string joined(const Args& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// 512 << 20 bytes and 2 CPUs yield "-m 512M" and "-smp 2" in the first case.
VirtualMachineConfiguration basic() {
  VirtualMachineConfiguration c;
  c.bootLoader = LinuxBootLoader{"/k", "/i", "console=hvc0 vzl.testguest=1"};
  c.cpuCount = 2;
  c.memorySize = uint64_t{512} << 20;
  return c;
}

// Kernel 3, initrd 4 and monitor 5 yield /proc/self/fd/3, /proc/self/fd/4 and fd=5.
QemuDescriptors numbers() {
  QemuDescriptors d;
  d.kernel = 3;
  d.initialRamdisk = 4;
  d.monitor = 5;
  return d;
}

std::shared_ptr<DiskImageStorageDeviceAttachment> disk(const std::string& path, bool readOnly,
                                                       DiskImageCachingMode caching,
                                                       DiskImageSynchronizationMode sync) {
  // make() works on a real file, so the image is written first. On failure the helper records it
  // and returns nullptr.
  auto made = DiskImageStorageDeviceAttachment::make(path, readOnly, caching, sync);
  EXPECT_TRUE(made) << made.error().message();
  return made ? *made : nullptr;
}

TEST(QemuArguments, EachDeviceBecomesItsArguments) {
  t::TempDir dir;
  const std::string image = dir / "disk.img";
  // A 4096-byte image gives the disk cases an existing file to attach.
  t::write_file(image, std::string(4096, '\0'));

  struct Case {
    const char* name;
    std::function<void(VirtualMachineConfiguration&, QemuDescriptors&)> setUp;
    std::vector<Args> present;
    std::vector<std::string> absent;  // no argument may contain these
  };
  // The first case adds nothing. Its absent words show that the paths "/k" and "/i" never reach
  // QEMU, since the kernel and initrd go by descriptor. They also show that tcg, not kvm, was
  // chosen and that no optional device appears.
  const std::vector<Case> cases{
      {"the fixed machine, artifacts through our descriptors, started by the monitor",
       [](auto&, auto&) {},
       {{"-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"},
        {"-accel", "tcg,thread=multi", "-cpu", "max"},
        {"-nodefaults", "-no-user-config", "-nographic", "-no-reboot"},
        {"-machine", "q35"},
        {"-smp", "2", "-m", "512M"},
        {"-kernel", "/proc/self/fd/3", "-initrd", "/proc/self/fd/4", "-append", "console=hvc0 vzl.testguest=1"},
        {"-chardev", "socket,id=qmp,fd=5", "-mon", "chardev=qmp,mode=control"},
        {"-device", "pvpanic-pci", "-action", "panic=exit-failure"},
        {"-S"}},
       {"stdio", "vsock", "kvm", "runas", "virtio-rng", "virtio-balloon", "virtio-net", "virtconsole", "virtio-blk",
        "/k", "/i"}},
      {"entropy and balloon",
       [](auto& c, auto&) {
         c.entropyDevices.emplace_back();
         c.memoryBalloonDevices.emplace_back();
       },
       {{"-device", "virtio-rng-pci"}, {"-device", "virtio-balloon-pci"}},
       {}},
      {"a socket device is vhost-user on our socket, over memory the back-end can map",
       [](auto& c, auto& d) {
         // A socket device alone adds nothing. The vsock descriptor makes both the vhost-user
         // device and the shared memory backend appear.
         c.socketDevices.emplace_back();
         d.vsock = 6;
       },
       {{"-object", "memory-backend-memfd,id=mem0,size=512M,share=on,seal=on"},
        {"-machine", "q35,memory-backend=mem0"},
        {"-m", "512M"},
        {"-chardev", "socket,id=v0,fd=6", "-device", "vhost-user-vsock-pci,chardev=v0"}},
       {"vhost-vsock", "guest-cid"}},
      {"the network on the attachment's own datagram socket, with its MAC",
       [](auto& c, auto& d) {
         // The attachment holds 9 but argv shows 6, because QEMU gets the number from the
         // descriptors, not from the attachment.
         c.networkDevices.push_back({MACAddress::parse("02:5a:00:00:00:07"), FileHandleNetworkDeviceAttachment{9}});
         d.network = 6;
       },
       {{"-netdev", "dgram,id=n0,local.type=fd,local.str=6", "-device",
         "virtio-net-pci,netdev=n0,mac=02:5a:00:00:00:07"}},
       {}},
      {"a card without a MAC gets the fixed local one",
       [](auto& c, auto& d) {
         // With no MAC the card gets 02:00:00:00:00:01.
         c.networkDevices.push_back({std::nullopt, FileHandleNetworkDeviceAttachment{9}});
         d.network = 6;
       },
       {{"-device", "virtio-net-pci,netdev=n0,mac=02:00:00:00:00:01"}},
       {}},
      {"a card without an attachment is left out",
       [](auto& c, auto&) { c.networkDevices.push_back({std::nullopt, std::nullopt}); },
       {},
       {"virtio-net", "-netdev"}},
      {"the console on a socket, never the terminal",
       [](auto& c, auto& d) {
         // The port's own descriptors do not appear; argv uses the console descriptor 7.
         c.serialPorts.push_back({FileHandleSerialPortAttachment{0, 1}});
         d.console = 7;
       },
       {{"-chardev", "socket,id=c0,fd=7", "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=c0"}},
       {"stdio"}},
      {"a console without an attachment is heard by nobody",
       [](auto& c, auto&) { c.serialPorts.push_back({std::nullopt}); },
       {{"-chardev", "null,id=c0"}},
       {"stdio"}},
      {"a writable disk: the lease and its read-only reopen in one fd set, direct I/O when uncached",
       [&](auto& c, auto& d) {
         c.storageDevices.push_back(
             {disk(image, false, DiskImageCachingMode::uncached, DiskImageSynchronizationMode::full)});
         // Descriptors 8 and 9 both go into set 1, writable first. "disk.img" must not appear,
         // because the drive names only the fd set.
         d.diskReadWrite = 8;
         d.diskReadOnly = 9;
       },
       {{"-add-fd", "fd=8,set=1", "-add-fd", "fd=9,set=1", "-drive",
         "if=none,id=d0,file=/dev/fdset/1,format=raw,cache.direct=on", "-device", "virtio-blk-pci,drive=d0"}},
       {"readonly", "no-flush", "disk.img"}},
      {"a read-only disk has only the read-only descriptor; no syncing skips flushes",
       [&](auto& c, auto& d) {
         c.storageDevices.push_back(
             {disk(image, true, DiskImageCachingMode::cached, DiskImageSynchronizationMode::none)});
         // With no writable descriptor, fd=8 must not appear and readonly=on is added.
         d.diskReadOnly = 9;
       },
       {{"-add-fd", "fd=9,set=1", "-drive",
         "if=none,id=d0,file=/dev/fdset/1,format=raw,cache.direct=off,cache.no-flush=on,readonly=on"}},
       {"fd=8"}},
      {"a share by its tag, commas in its path doubled",
       [](auto& c, auto&) {
         // The comma in the path is doubled, so QEMU reads it as part of the path.
         c.directorySharingDevices.push_back({"rosetta", std::make_shared<LinuxRosettaDirectoryShare>("/srv/a,b")});
       },
       {{"-fsdev", "local,id=fs0,path=/srv/a,,b,security_model=none,readonly=on", "-device",
         "virtio-9p-pci,fsdev=fs0,mount_tag=rosetta"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMachineConfiguration configuration = basic();
    QemuDescriptors descriptors = numbers();
    c.setUp(configuration, descriptors);
    // Every case uses tcg, which is why "kvm" can be listed as absent.
    const Args argv = qemuArguments(configuration, descriptors, Accelerator::tcg);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.front(), kQemuProgram);
    for (const Args& part : c.present) EXPECT_TRUE(contains(argv, part)) << joined(part) << "\n in: " << joined(argv);
    for (const std::string& word : c.absent) {
      // Starts at 1 so argv[i - 1] exists; argv[0] is checked separately.
      for (size_t i = 1; i < argv.size(); ++i) {
        // The command line is the guest's own text.
        if (argv[i - 1] == "-append") continue;
        EXPECT_EQ(argv[i].find(word), std::string::npos) << word << " in: " << joined(argv);
      }
    }
  }
}

// The accelerator decides -accel and -cpu and nothing else; the sandbox
// comes with either.
TEST(QemuArguments, TheAcceleratorChoosesTheCpu) {
  const Args tcg = qemuArguments(basic(), numbers(), Accelerator::tcg);
  const Args kvm = qemuArguments(basic(), numbers(), Accelerator::kvm);
  EXPECT_TRUE(contains(kvm, {"-accel", "kvm", "-cpu", "host"})) << joined(kvm);
  EXPECT_FALSE(contains(kvm, {"-cpu", "max"})) << joined(kvm);
  EXPECT_FALSE(contains(tcg, {"-cpu", "host"})) << joined(tcg);
  for (const Args& argv : {tcg, kvm}) EXPECT_TRUE(contains(argv, sandboxArguments())) << joined(argv);
  // The kvm argv, with its accelerator pair swapped for tcg's, must equal the tcg argv, so nothing
  // else depends on the accelerator.
  Args rest = kvm;
  const Args kvmPart = acceleratorArguments(Accelerator::kvm), tcgPart = acceleratorArguments(Accelerator::tcg);
  auto at = std::search(rest.begin(), rest.end(), kvmPart.begin(), kvmPart.end());
  ASSERT_NE(at, rest.end());
  at = rest.erase(at, at + static_cast<ptrdiff_t>(kvmPart.size()));
  rest.insert(at, tcgPart.begin(), tcgPart.end());
  EXPECT_EQ(rest, tcg);
}

TEST(QemuArguments, OptionValuesDoubleTheirCommas) {
  EXPECT_EQ(escapeOptionValue(""), "");
  EXPECT_EQ(escapeOptionValue("plain/path"), "plain/path");
  // Each of the four commas is doubled, giving eight.
  EXPECT_EQ(escapeOptionValue(",a,,b,"), ",,a,,,,b,,");
}

}  // namespace
}  // namespace verdanook::vzl::qemu
