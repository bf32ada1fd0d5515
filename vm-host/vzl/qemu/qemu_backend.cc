#include "vm-host/vzl/qemu/qemu_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "vm-host/vzl/process/console_pump.h"
#include "vm-host/vzl/qemu/accelerator.h"
#include "vm-host/vzl/qemu/qemu_arguments.h"
#include "vm-host/vzl/qemu/qemu_process.h"
#include "vm-host/vzl/qemu/qmp.h"
#include "vm-host/vzl/qemu/vsock_device.h"

namespace verdanook::vzl::qemu {
namespace {

using common::IoError;
using common::UniqueFd;
using namespace std::chrono_literals;

// QEMU answers its monitor before the guest runs (-S), so this bounds only
// QEMU's own start-up, on however loaded a machine.
constexpr auto kMonitorPatience = 120s;
// How long a machine going away waits for QEMU to quit before killing it.
constexpr auto kQuitPatience = 5s;
// The tail of QEMU's output kept for the error of its end.
constexpr size_t kOutputTail = 8192;

Error errorOf(std::string_view what, const IoError& e) {
  return Error(std::string(what) + ": " + (e.code ? common::os_error_text(e.code) : e.text));
}

std::expected<std::pair<UniqueFd, UniqueFd>, IoError> streamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(IoError::last());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// An artifact opened once, without following a final symbolic link; QEMU
// reads this very file through /proc/self/fd.
std::expected<UniqueFd, IoError> openArtifact(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return fd;
}

class QemuMachine final : public MachineBackend, public std::enable_shared_from_this<QemuMachine> {
 public:
  QemuMachine(const VirtualMachineConfiguration& configuration, dispatch::MainQueue& queue,
              std::weak_ptr<MachineEvents> events)
      : configuration_(configuration), queue_(queue), events_(std::move(events)) {}
  ~QemuMachine() override { tearDown(true); }

  void start(std::function<void(Result<void>)> completion) override {
    auto forced = acceleratorOverride(std::getenv(std::string(kAcceleratorVariable).c_str()));
    Result<void> prepared = forced ? prepare() : Result<void>(std::unexpected(forced.error()));
    if (!prepared) {
      queue_.post([completion = std::move(completion), prepared] { completion(prepared); });
      return;
    }
    if (*forced) {
      boot(**forced, std::move(completion));
      return;
    }
    // The probe may wait out its deadline, so it runs on the pool; QEMU
    // itself is forked here, on the main queue's thread, which it dies with.
    KvmProbe probe{program_, kernel_->get(), identityFor(Accelerator::kvm)};
    // The probe's QEMU runs as the moon's: the ids stay leased until it ends.
    dispatch::globalQueue().async([weak = weak_from_this(), &queue = queue_, probe, kernel = kernel_, ids = ids_,
                                   completion = std::move(completion)] {
      const Accelerator accelerator = chooseAccelerator(probe, userVerdictCache());
      queue.post([weak, accelerator, completion] {
        if (auto self = weak.lock()) self->boot(accelerator, completion);
      });
    });
  }

  void connect(uint32_t port, ConnectCompletion completion) override {
    if (!vsock_) {
      queue_.post([completion = std::move(completion)] {
        completion(std::unexpected(Error("The virtual machine is not running.")));
      });
      return;
    }
    vsock_->connect(port, std::move(completion));
  }
  // Kept here too: a listener may be set before the device exists.
  void listen(uint32_t port, Offer offer) override {
    offers_[port] = offer;
    if (vsock_) vsock_->listen(port, std::move(offer));
  }
  void unlisten(uint32_t port) override {
    offers_.erase(port);
    if (vsock_) vsock_->unlisten(port);
  }

 private:
  // What QEMU needs whichever accelerator it gets: its path, its identity,
  // and the kernel and RAM disk as descriptors it can read.
  Result<void> prepare() {
    if (!configuration_.bootLoader) return std::unexpected(Error("The boot loader is missing."));
    const std::string cannotRun = "cannot run " + std::string(kQemuProgram);
    if (::geteuid() == 0) {
      auto lease = process::lease_moon_ids();
      if (!lease) return std::unexpected(errorOf("cannot give the moon ids of its own", lease.error()));
      ids_ = std::make_shared<const process::MoonIdLease>(std::move(*lease));
      for (Accelerator a : {Accelerator::tcg, Accelerator::kvm})
        identities_[static_cast<size_t>(a)] = qemuIdentity(ids_->ids(), a == Accelerator::kvm);
    }
    auto kernel = openArtifact(configuration_.bootLoader->kernelURL);
    if (kernel) kernel = readableFor(identityFor(Accelerator::tcg), std::move(*kernel));
    if (!kernel) return std::unexpected(errorOf("cannot open the kernel", kernel.error()));
    kernel_ = std::make_shared<UniqueFd>(std::move(*kernel));
    auto ramdisk = openArtifact(configuration_.bootLoader->initialRamdiskURL);
    if (ramdisk) ramdisk = readableFor(identityFor(Accelerator::tcg), std::move(*ramdisk));
    if (!ramdisk) return std::unexpected(errorOf("cannot open the initial RAM disk", ramdisk.error()));
    ramdisk_ = std::move(*ramdisk);
    auto program = findProgram(kQemuProgram);
    if (!program) return std::unexpected(errorOf(cannotRun, program.error()));
    program_ = std::move(*program);
    return {};
  }

  const std::optional<QemuIdentity>& identityFor(Accelerator accelerator) const {
    return identities_[static_cast<size_t>(accelerator)];
  }

  // On the main queue, once the accelerator is chosen.
  void boot(Accelerator accelerator, std::function<void(Result<void>)> completion) {
    Result<void> launched = launch(accelerator);
    if (!launched) {
      tearDown(true);
      queue_.post([completion = std::move(completion), launched] { completion(launched); });
      return;
    }
    // The monitor's greeting and "cont" are awaited on the pool: QEMU may
    // take its time to start on a loaded machine.
    dispatch::globalQueue().async(
        [weak = weak_from_this(), &queue = queue_, monitor = monitor_, completion = std::move(completion)] {
          QmpChannel channel(monitor->get());
          const Deadline deadline = std::chrono::steady_clock::now() + kMonitorPatience;
          Result<void> result = channel.open(deadline);
          if (result) result = channel.execute("cont", deadline);
          queue.post([weak, completion, result] {
            auto self = weak.lock();
            if (!self) return;  // the machine is gone: so is the caller
            completion(self->started(result));
          });
        });
  }

  Result<void> launch(Accelerator accelerator) {
    std::vector<int> passed;
    auto pass = [&](int fd) {
      passed.push_back(fd);
      return passedDescriptor(passed.size() - 1);
    };
    QemuDescriptors numbers;
    numbers.kernel = pass(kernel_->get());
    numbers.initialRamdisk = pass(ramdisk_.get());

    auto monitor = streamPair();
    if (!monitor) return std::unexpected(errorOf("cannot make QEMU's monitor socket", monitor.error()));
    numbers.monitor = pass(monitor->second.get());

    std::optional<std::pair<UniqueFd, UniqueFd>> console;
    if (!configuration_.serialPorts.empty() && configuration_.serialPorts.front().attachment) {
      auto pair = streamPair();
      if (!pair) return std::unexpected(errorOf("cannot make the guest's console", pair.error()));
      console = std::move(*pair);
      numbers.console = pass(console->second.get());
    }
    if (!configuration_.networkDevices.empty() && configuration_.networkDevices.front().attachment)
      numbers.network = pass(configuration_.networkDevices.front().attachment->fileDescriptor);

    UniqueFd diskReadOnly;
    if (!configuration_.storageDevices.empty() && configuration_.storageDevices.front().attachment) {
      const auto& disk = *configuration_.storageDevices.front().attachment;
      // The same file, read-only, through our own descriptor: never the
      // configured path, which may name another file by now.
      diskReadOnly =
          UniqueFd(::open(("/proc/self/fd/" + std::to_string(disk.fileDescriptor())).c_str(), O_RDONLY | O_CLOEXEC));
      if (!diskReadOnly) return std::unexpected(errorOf("cannot attach the disk image", IoError::last()));
      if (!disk.isReadOnly()) numbers.diskReadWrite = pass(disk.fileDescriptor());
      numbers.diskReadOnly = pass(diskReadOnly.get());
    }

    // vz is the back-end of the guest's virtual-socket device, on its own
    // end of a socketpair, from before QEMU asks it anything.
    if (!configuration_.socketDevices.empty()) {
      auto pair = streamPair();
      if (!pair) return std::unexpected(errorOf("cannot make the virtual-socket device", pair.error()));
      numbers.vsock = pass(pair->second.get());
      auto device = VsockDevice::start(std::move(pair->first), kGuestCid, configuration_.memorySize, queue_,
                                       [weak = weak_from_this()](Error why) {
                                         if (auto self = weak.lock()) self->vsockFailed(std::move(why));
                                       });
      if (!device) return std::unexpected(device.error());
      vsock_ = std::move(*device);
      for (const auto& [port, offer] : offers_) vsock_->listen(port, offer);
      vsockFrontEnd_ = std::move(pair->second);  // ours until QEMU has its copy
    }

    // The shared folders are the paths QEMU opens itself.
    std::vector<std::string> view;
    for (const auto& share : configuration_.directorySharingDevices) {
      if (share.share) view.push_back(share.share->hostPath());
    }
    auto child = startQemu({program_, qemuArguments(configuration_, numbers, accelerator), passed,
                            identityFor(accelerator), std::move(view), accelerator == Accelerator::kvm});
    if (!child) return std::unexpected(errorOf("cannot run " + std::string(kQemuProgram), child.error()));
    vsockFrontEnd_.reset();
    pid_ = child->pid;
    pidfd_ = std::move(child->pidfd);
    output_ = std::make_shared<UniqueFd>(std::move(child->output));
    monitor_ = std::make_shared<UniqueFd>(std::move(monitor->first));
    watchOutput();

    if (console) {
      const auto& serial = *configuration_.serialPorts.front().attachment;
      auto pump = process::ConsolePump::start(std::move(console->first), serial.fileHandleForReading,
                                              serial.fileHandleForWriting);
      if (!pump) return std::unexpected(errorOf("cannot pump the guest's console", pump.error()));
      console_ = std::move(*pump);
    }
    return {};
  }

  // On the main queue, once the monitor has answered (or failed to).
  Result<void> started(Result<void> monitor) {
    if (!monitor) {
      // QEMU's own words on why it ended say more than the monitor's.
      tearDown(true);
      const std::string said = lastLineOf(outputTail_);
      return std::unexpected(Error(said.empty() ? monitor.error().message() : said));
    }
    if (vsockFailure_) {
      tearDown(true);
      return std::unexpected(*vsockFailure_);
    }
    running_ = true;
    watchQemu();
    return {};
  }

  // QEMU broke the virtual-socket device's protocol: it may be in its
  // guest's hands, and the moon's sockets have ended with the session.
  // The moon ends with it, QEMU killed if it does not quit.
  void vsockFailed(Error why) {
    Error failure("QEMU broke the virtual-socket device's session: " + why.message());
    if (!running_) {
      if (!vsockFailure_) vsockFailure_ = std::move(failure);  // reported by the start
      return;
    }
    end(std::move(failure), true);
  }

  // QEMU's standard output and error, of which the tail is kept.
  void watchOutput() {
    std::weak_ptr<QemuMachine> weak = weak_from_this();
    outputSource_ = dispatch::ReadSource::make(
        queue_, output_->get(),
        [weak] {
          if (auto self = weak.lock()) self->readOutput();
        },
        [output = output_] { output->reset(); });
    outputSource_->resume();
  }

  // Reads what is there now; at the end of the output the source stops.
  void readOutput() {
    for (int round = 0; round < 64 && outputSource_; ++round) {
      char chunk[4096];
      const ssize_t n = ::read(output_->get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) {
          outputSource_->cancel();  // its cancel handler closes the pipe
          outputSource_.reset();
        }
        return;
      }
      outputTail_.append(chunk, static_cast<size_t>(n));
      if (outputTail_.size() > kOutputTail) outputTail_.erase(0, outputTail_.size() - kOutputTail);
    }
  }

  // The monitor's events are read and dropped, so that QEMU never holds
  // them for a reader; QEMU's end arrives as its pidfd turning readable.
  void watchQemu() {
    std::weak_ptr<QemuMachine> weak = weak_from_this();
    monitorSource_ = dispatch::ReadSource::make(
        queue_, monitor_->get(),
        [weak] {
          if (auto self = weak.lock()) self->dropEvents();
        },
        [monitor = monitor_] {});
    monitorSource_->resume();
    exitSource_ = dispatch::ReadSource::make(
        queue_, pidfd_.get(),
        [weak] {
          if (auto self = weak.lock()) self->qemuMayHaveEnded();
        },
        [] {});
    exitSource_->resume();
  }

  void dropEvents() {
    char chunk[4096];
    const ssize_t n = ::recv(monitor_->get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      monitorSource_->cancel();  // QEMU is going: its pidfd says how
      monitorSource_.reset();
    }
  }

  void qemuMayHaveEnded() {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) return;
      const int code = errno;
      reaped_ = true;  // nothing more can be learnt of it
      end(Error("cannot learn how the guest ended: " + common::os_error_text(code)));
      return;
    }
    if (info.si_pid == 0) return;  // still running
    reaped_ = true;
    readOutput();  // QEMU is gone: what it wrote is in the pipe
    if (info.si_code == CLD_EXITED && info.si_status == 0) {
      end(std::nullopt);
      return;
    }
    std::string said = lastLineOf(outputTail_);
    if (info.si_code != CLD_EXITED) {
      said = "QEMU was killed by signal " + std::to_string(info.si_status) + " (" +
             common::signal_description(info.si_status) + ")";
    } else if (said.empty()) {
      said = "QEMU exited with status " + std::to_string(info.si_status);
    }
    end(Error(said));
  }

  void end(std::optional<Error> failure, bool kill = false) {
    tearDown(kill);
    auto events = events_.lock();
    if (!events) return;
    if (failure) {
      events->backendDidStopWithError(*failure);
    } else {
      events->backendGuestDidStop();
    }
  }

  // Ends what the machine used. `kill`: QEMU may still run (the machine is
  // going away, or failed to start): ask it to quit, then make it.
  void tearDown(bool kill) {
    running_ = false;
    for (auto* source : {&exitSource_, &monitorSource_}) {
      if (*source) (*source)->cancel();
      source->reset();
    }
    if (kill && pidfd_ && !reaped_) {
      if (monitor_ && *monitor_) {
        static constexpr std::string_view kQuit = "{\"execute\":\"quit\"}\n";
        [[maybe_unused]] ssize_t n = ::send(monitor_->get(), kQuit.data(), kQuit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      pollfd p{pidfd_.get(), POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + kQuitPatience;
      while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) == 0) {
      }
      ::kill(-pid_, SIGKILL);  // its whole group; our child still, as it is not reaped
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      readOutput();
    }
    // QEMU is gone (reaped above or before): its ids may be another's.
    if (reaped_ || !pidfd_) ids_.reset();
    if (console_) {
      console_->drain(process::kConsoleDrain);
      console_.reset();
    }
    // Its connections end with the guest.
    if (vsock_) {
      vsock_->stop();
      vsock_.reset();
    }
    vsockFrontEnd_.reset();
    if (outputSource_) {
      outputSource_->cancel();
      outputSource_.reset();
    }
  }

  VirtualMachineConfiguration configuration_;
  dispatch::MainQueue& queue_;
  std::string program_;
  std::shared_ptr<const process::MoonIdLease> ids_;  // the moon's own, when we are root
  std::optional<QemuIdentity> identities_[2];  // by accelerator: KVM's may have the device's group
  std::shared_ptr<UniqueFd> kernel_;       // shared with the probe
  UniqueFd ramdisk_;
  std::weak_ptr<MachineEvents> events_;
  bool running_ = false;
  bool reaped_ = false;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::shared_ptr<UniqueFd> output_;  // closed by its source's cancel handler
  std::shared_ptr<UniqueFd> monitor_;  // shared with the start-up's worker
  std::string outputTail_;
  std::shared_ptr<dispatch::ReadSource> outputSource_, monitorSource_, exitSource_;
  std::unique_ptr<process::ConsolePump> console_;
  std::shared_ptr<VsockDevice> vsock_;
  UniqueFd vsockFrontEnd_;  // QEMU's end, until QEMU runs
  std::map<uint32_t, Offer> offers_;
  std::optional<Error> vsockFailure_;  // before the start's end
};

}  // namespace

std::string lastLineOf(std::string_view output) {
  size_t end = output.size();
  for (;;) {
    while (end > 0 &&
           (output[end - 1] == '\n' || output[end - 1] == '\r' || output[end - 1] == ' ' || output[end - 1] == '\t')) {
      --end;
    }
    if (end == 0) return {};
    const size_t start = output.rfind('\n', end - 1);
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string line(output.substr(from, end - from));
    if (!line.empty()) return line;
    end = from;
  }
}

std::shared_ptr<MachineBackend> QemuBackend::makeMachine(const VirtualMachineConfiguration& configuration,
                                                         dispatch::MainQueue& queue,
                                                         std::weak_ptr<MachineEvents> events) {
  return std::make_shared<QemuMachine>(configuration, queue, std::move(events));
}

}  // namespace verdanook::vzl::qemu
