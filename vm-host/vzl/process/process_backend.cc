#include "vm-host/vzl/process/process_backend.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/file_read.h"
#include "vm-host/vzl/process/console_pump.h"
#include "vm-host/vzl/process/frame_pump.h"
#include "vm-host/vzl/process/host_ports.h"
#include "vm-host/vzl/process/initramfs.h"
#include "vm-host/vzl/process/loop_device.h"
#include "vm-host/vzl/process/moon.h"
#include "vm-host/vzl/process/vsock_host.h"

namespace verdanook::vzl::process {
namespace {

using common::IoError;
using common::UniqueFd;
using namespace std::chrono_literals;

constexpr uint32_t kFirstHostPort = 1024;

Error error_of(std::string_view what, const IoError& e) {
  return Error(std::string(what) + ": " + (e.code ? common::os_error_text(e.code) : e.text));
}

// The initial RAM disk, opened once without following a link and read from
// that descriptor: the file checked is the file read.
std::expected<std::string, IoError> read_initramfs_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::own(std::string(common::kNotRegularFile)));
  return common::read_at_most(fd.get(), kMaxInitramfsBytes);
}

class ProcessMachine final : public MachineBackend, public std::enable_shared_from_this<ProcessMachine> {
 public:
  ProcessMachine(const VirtualMachineConfiguration& configuration, dispatch::MainQueue& queue,
                 std::weak_ptr<MachineEvents> events)
      : configuration_(configuration), queue_(queue), events_(std::move(events)) {}
  ~ProcessMachine() override { tearDown(true); }

  void start(std::function<void(Result<void>)> completion) override {
    Result<void> result = launch();
    if (!result) tearDown(true);
    queue_.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
  }

  void connect(uint32_t port, ConnectCompletion completion) override {
    if (!running_) {
      queue_.post([completion = std::move(completion)] {
        completion(std::unexpected(Error("The virtual machine is not running.")));
      });
      return;
    }
    const uint32_t hostPort = nextHostPort_++;
    // The directory's descriptor stays open until the connect is done, so
    // its number cannot name anything else meanwhile.
    dispatch::globalQueue().async([weak = weak_from_this(), &queue = queue_, dir = vsockDirectory_, port, hostPort,
                                   completion = std::move(completion)] {
      auto fd = std::make_shared<std::expected<UniqueFd, IoError>>(connect_guest(dir->get(), port, hostPort));
      queue.post([weak, fd, port, hostPort, completion] {
        if (!weak.lock()) return;  // the machine is gone: so is the caller
        if (!*fd) {
          completion(
              std::unexpected(error_of("cannot connect to the guest's port " + std::to_string(port), fd->error())));
          return;
        }
        completion(std::make_shared<VirtioSocketConnection>(std::move(**fd), hostPort, port));
      });
    });
  }

  void listen(uint32_t port, Offer offer) override {
    unlisten(port);
    offers_[port] = std::move(offer);
    if (running_) openListener(port);
  }

  void unlisten(uint32_t port) override {
    offers_.erase(port);
    closeListener(port);
  }

 private:
  Result<void> launch() {
    if (!configuration_.bootLoader) return std::unexpected(Error("The boot loader is missing."));
    auto bytes = read_initramfs_file(configuration_.bootLoader->initialRamdiskURL);
    if (!bytes) return std::unexpected(error_of("cannot read the initial RAM disk", bytes.error()));
    auto entries = read_initramfs(*bytes);
    bytes->clear();
    if (!entries) return std::unexpected(Error(entries.error().text));

    auto lease = lease_moon_ids();
    if (!lease) return std::unexpected(error_of("cannot give the moon ids of its own", lease.error()));
    lease_.emplace(std::move(*lease));
    ids_ = lease_->ids();
    MoonSetup setup;
    setup.ids = ids_;
    setup.root = std::move(*entries);
    setup.command_line = configuration_.bootLoader->commandLine;

    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      return std::unexpected(error_of("cannot open the moon's console", IoError::last()));
    UniqueFd masterFd(master), slaveFd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    setup.console = slave;

    if (!configuration_.storageDevices.empty() && configuration_.storageDevices.front().attachment) {
      const auto& disk = *configuration_.storageDevices.front().attachment;
      auto loop =
          attach_loop(disk.fileDescriptor(), disk.isReadOnly(), disk.cachingMode() == DiskImageCachingMode::uncached);
      if (!loop) return std::unexpected(error_of("cannot attach the disk image", loop.error()));
      setup.disk = loop->number;
      loop_ = std::move(loop->device);
    }
    std::optional<int> attachment;
    if (!configuration_.networkDevices.empty()) {
      const auto& net = configuration_.networkDevices.front();
      // Without a MAC the card gets a fixed locally administered one.
      setup.mac = net.macAddress ? net.macAddress->bytes() : std::array<uint8_t, 6>{0x02, 0, 0, 0, 0, 1};
      if (net.attachment) attachment = net.attachment->fileDescriptor;
    }
    for (const auto& share : configuration_.directorySharingDevices) {
      if (share.share) setup.shares.push_back({share.tag, share.share->hostPath()});
    }

    auto moon = launch_moon(setup);
    slaveFd.reset();
    if (!moon) return std::unexpected(error_of("cannot start the moon", moon.error()));
    pidfd_ = std::move(moon->pidfd);
    vsockDirectory_ = std::make_shared<const UniqueFd>(std::move(moon->vsock));

    if (!configuration_.serialPorts.empty() && configuration_.serialPorts.front().attachment) {
      const auto& serial = *configuration_.serialPorts.front().attachment;
      auto pump = ConsolePump::start(std::move(masterFd), serial.fileHandleForReading, serial.fileHandleForWriting);
      if (!pump) return std::unexpected(error_of("cannot pump the moon's console", pump.error()));
      console_ = std::move(*pump);
    } else {
      console_master_ = std::move(masterFd);  // a console nobody reads
    }
    if (attachment && moon->tap) {
      auto pump = FramePump::start(std::move(moon->tap), *attachment);
      if (!pump) return std::unexpected(error_of("cannot pump the moon's frames", pump.error()));
      frames_ = std::move(*pump);
    }

    std::weak_ptr<ProcessMachine> weak = weak_from_this();
    auto ports = HostPorts::make(queue_, [weak](uint32_t port, uint32_t guestPort, UniqueFd connection) {
      if (auto self = weak.lock()) self->offerGuest(port, guestPort, std::move(connection));
    });
    if (!ports) return std::unexpected(error_of("cannot watch the moon's virtual sockets", ports.error()));
    hostPorts_ = std::move(*ports);

    running_ = true;
    for (const auto& [port, offer] : offers_) openListener(port);
    watchMoon();
    return {};
  }

  // The moon's end arrives as its pidfd turning readable.
  void watchMoon() {
    std::weak_ptr<ProcessMachine> weak = weak_from_this();
    moonSource_ = dispatch::ReadSource::make(
        queue_, pidfd_.get(),
        [weak] {
          if (auto self = weak.lock()) self->moonMayHaveEnded();
        },
        [] {});
    moonSource_->resume();
  }

  void moonMayHaveEnded() {
    auto end = reap_moon(pidfd_.get());
    if (end && !*end) return;
    MoonEnd moonEnd =
        end ? **end : MoonEnd{false, "cannot learn how the guest ended: " + common::os_error_text(end.error().code)};
    reaped_ = true;
    tearDown(false);
    auto events = events_.lock();
    if (!events) return;
    if (moonEnd.stopped) {
      events->backendGuestDidStop();
    } else {
      events->backendDidStopWithError(Error(moonEnd.description));
    }
  }

  void openListener(uint32_t port) {
    auto fd = listen_host(vsockDirectory_->get(), port, ids_.uid, ids_.gid);
    if (!fd) return;  // the guest's connects to this port are refused
    hostPorts_->open(port, std::move(*fd));
  }

  void closeListener(uint32_t port) {
    if (hostPorts_) hostPorts_->close(port);
    if (vsockDirectory_) unlink_host(vsockDirectory_->get(), port);
  }

  void offerGuest(uint32_t port, uint32_t guestPort, UniqueFd conn) {
    auto it = offers_.find(port);
    if (it == offers_.end() || !running_) return;  // closing refuses it
    // The answer goes out after the offer is taken, so that a refused
    // connection is one the guest never saw accepted. A delegate's bridge
    // that writes before the answer would break the guest's handshake (the
    // guest then reports a reset); bridges only forward what their far end
    // sends, which is not that quick.
    const int fd = conn.get();
    auto connection = std::make_shared<VirtioSocketConnection>(std::move(conn), guestPort, port);
    std::weak_ptr<VirtioSocketConnection> weakConnection = connection;
    if (!it->second(connection)) return;
    if (auto held = weakConnection.lock(); held && held->fileDescriptor() == fd) {
      if (!accept_guest(fd, port)) held->close();
    }
  }

  // Ends what the moon used. `kill`: the moon may still run (the machine
  // is going away or failed to start): end it first.
  void tearDown(bool kill) {
    running_ = false;
    if (moonSource_) {
      moonSource_->cancel();
      moonSource_.reset();
    }
    if (hostPorts_) {
      hostPorts_->closeAll();
      hostPorts_.reset();
    }
    if (kill && pidfd_ && !reaped_) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (console_) {
      console_->drain(kConsoleDrain);
      console_.reset();
    }
    console_master_.reset();
    if (frames_) {
      frames_->stop();
      frames_.reset();
    }
    // Whatever the moon did, the disk goes free with it.
    if (loop_) detach_loop(std::move(loop_));
    // The moon is gone (reaped above or before): its ids may be another's.
    lease_.reset();
  }

  VirtualMachineConfiguration configuration_;
  dispatch::MainQueue& queue_;
  std::weak_ptr<MachineEvents> events_;
  std::map<uint32_t, Offer> offers_;
  std::shared_ptr<HostPorts> hostPorts_;  // while running
  std::optional<MoonIdLease> lease_;  // the moon's own ids, while it may live
  MoonIds ids_;
  uint32_t nextHostPort_ = kFirstHostPort;
  bool running_ = false;
  bool reaped_ = false;
  // The moon's /run/vzl/vsock; nothing of the moon lives in the host's
  // file system, so a killed host leaves nothing behind.
  std::shared_ptr<const UniqueFd> vsockDirectory_;
  UniqueFd pidfd_, loop_, console_master_;
  std::shared_ptr<dispatch::ReadSource> moonSource_;
  std::unique_ptr<ConsolePump> console_;
  std::unique_ptr<FramePump> frames_;
};

}  // namespace

std::shared_ptr<MachineBackend> ProcessBackend::makeMachine(const VirtualMachineConfiguration& configuration,
                                                            dispatch::MainQueue& queue,
                                                            std::weak_ptr<MachineEvents> events) {
  return std::make_shared<ProcessMachine>(configuration, queue, std::move(events));
}

}  // namespace verdanook::vzl::process
