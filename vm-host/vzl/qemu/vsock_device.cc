/*
 * Runs the vsock device of a vhost-user back end on a thread of its own, with VsockDevice as the
 * main-thread side and Engine as that thread's state. Engine waits on one epoll set for QEMU's
 * messages, a wake eventfd, the muxer's sockets and the guest's kick eventfds, and VhostSession
 * applies the messages. After each round, settle moves packets between the two rings and the
 * muxer, runs the timers, and hands the rings' owed calls and errors to an EventfdWriter. The main
 * thread reaches the engine only by posting Commands into a mutex-guarded list and waking it, and
 * results travel back through the main queue, guarded by a weak pointer to the device. start
 * builds device, engine and thread in that order, and stop requests the stop and joins before the
 * engine is destroyed.
 */
#include "vm-host/vzl/qemu/vsock_device.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/os_error.h"
#include "common/thread_name.h"
#include "vm-host/vzl/qemu/shared_eventfd.h"
#include "vm-host/vzl/qemu/vhost_session.h"
#include "vm-host/vzl/qemu/vhost_user.h"
#include "vm-host/vzl/qemu/vsock_muxer.h"

namespace verdanook::vzl::qemu {
namespace {

// What an epoll event of the device's thread is about.
enum Tag : uint64_t { kTagFrontEnd = 1, kTagWake, kTagSockets, kTagKick };

// Which fields matter depends on kind: connect uses port and completion, listen and unlisten use
// only port, and answer uses port, guestPort, token and accepted.
struct Command {
  enum class Kind { connect, listen, unlisten, answer } kind;
  uint32_t port = 0;
  uint32_t guestPort = 0;
  uint64_t token = 0;
  bool accepted = false;
  ConnectCompletion completion;
};

// The receive ring as the muxer sees it.
class RingReceiveQueue final : public VsockMuxer::ReceiveQueue {
 public:
  explicit RingReceiveQueue(Virtqueue& ring) : ring_(ring) {}
  // An empty ring and a broken one both look to the muxer like no buffer at all.
  bool take(Chain& chain) override { return ring_.pop(chain) == Virtqueue::Pop::chain; }
  // Rewinding the ring's next-available index makes the next take return the same chain.
  void giveBack() override { ring_.undoPop(); }
  void complete(const Chain& chain, uint32_t written) override { ring_.push(chain.head, written); }

 private:
  Virtqueue& ring_;
};

}  // namespace

class VsockDevice::Engine final : public VsockMuxer::Owner {
 public:
  Engine(common::UniqueFd frontEnd, uint64_t guestCid, uint64_t memorySize, dispatch::MainQueue& queue,
         std::weak_ptr<VsockDevice> device, SessionFailed failed)
      : frontEnd_(std::move(frontEnd)),
        session_(guestCid, memorySize),
        queue_(queue),
        device_(std::move(device)),
        failed_(std::move(failed)) {}

  Result<void> open(uint64_t guestCid) {
    epoll_ = common::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return std::unexpected(Error::fromErrno(errno));
    wake_ = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return std::unexpected(Error::fromErrno(errno));
    // A non-blocking front-end socket lets the reader return with no complete message instead of
    // stalling the thread.
    const int flags = ::fcntl(frontEnd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(frontEnd_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return std::unexpected(Error::fromErrno(errno));
    auto muxer = VsockMuxer::make(guestCid, *this);
    if (!muxer) return std::unexpected(muxer.error());
    muxer_ = std::move(*muxer);
    auto writer = EventfdWriter::start();
    if (!writer) return std::unexpected(writer.error());
    writer_ = std::move(*writer);
    // Kick eventfds are not known yet; followSession adds them once the session sets them.
    for (auto [fd, tag] :
         {std::pair{frontEnd_.get(), kTagFrontEnd}, {wake_.get(), kTagWake}, {muxer_->pollFd(), kTagSockets}}) {
      if (!watch(fd, tag)) return std::unexpected(Error::fromErrno(errno));
    }
    return {};
  }

  // Any thread. False (and `command` left as it is) once the thread has
  // ended: nobody would run it.
  bool post(Command& command) {
    {
      std::lock_guard lock(mutex_);
      // ended_ is set under this mutex before run's last drain, so every command is either drained
      // there or refused here, never stranded.
      if (ended_) return false;
      commands_.push_back(std::move(command));
      // The flag lets readTransmitRing notice queued commands without taking the lock.
      commandsWaiting_.store(true, std::memory_order_release);
    }
    wake();
    return true;
  }
  void requestStop() {
    // The wake makes a blocked epoll_wait return so the loop sees the flag.
    stopping_.store(true);
    wake();
  }

  void run() {
    common::set_thread_name("vz-vsock");
    while (!stopping_.load()) {
      epoll_event events[kEventsPerWait];
      const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout());
      // EINTR just loops again; any other failure ends the thread as a stop would.
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) handle(events[i].data.u64);
      settle();
    }
    endSession();
    muxer_->setTransportUp(false);
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    runCommands(VsockClock::now());  // what came meanwhile: connects fail
  }

  // VsockMuxer::Owner, on this thread: everything goes to the main queue.
  void completeConnect(ConnectCompletion completion, Result<std::shared_ptr<VirtioSocketConnection>> result) override {
    // Once the device is gone, the completion is dropped rather than called.
    queue_.post([device = device_, completion = std::move(completion), result = std::move(result)] {
      if (device.lock()) completion(result);
    });
  }
  void offer(uint32_t hostPort, uint32_t guestPort, uint64_t token, common::UniqueFd hostEnd) override {
    queue_.post(
        [device = device_, hostPort, guestPort, token, fd = std::make_shared<common::UniqueFd>(std::move(hostEnd))] {
          // If the device is gone, the host end is never handed over and goes away with the
          // lambda.
          if (auto self = device.lock()) self->offerOnMain(hostPort, guestPort, token, std::move(*fd));
        });
  }

 private:
  // With the default events the registration is level-triggered.
  bool watch(int fd, uint64_t tag, uint32_t events = EPOLLIN) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void wake() {
    const uint64_t one = 1;
    // The eventfd is non-blocking; a write that would block means the counter is already non-zero,
    // so a wake is pending anyway.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  int timeout() const {
    // Ring work left over means polling without waiting, so settle runs again at once.
    if (txPending_ || rxPending_) return 0;
    const auto deadline = muxer_->nextDeadline();
    if (!deadline) return -1;
    // Rounding up avoids waking just before a deadline: one 1.2 ms ahead waits 2 ms, and a past
    // deadline gives 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - VsockClock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(wait, 0, INT_MAX));
  }

  void handle(uint64_t tag) {
    const VsockTime now = VsockClock::now();
    switch (tag) {
      case kTagFrontEnd: readFrontEnd(); break;
      case kTagWake: runCommands(now); break;
      case kTagSockets: muxer_->serviceSockets(now); break;
      // Kick tags are kTagKick plus the ring's index.
      default: kicked(tag - kTagKick); break;
    }
  }

  void readFrontEnd() {
    // The pass is bounded so a busy front end cannot starve the other events; the socket's
    // level-triggered registration wakes the next wait for what remains. frontEnd_ is empty once
    // endSession has run.
    for (int i = 0; i < kMessagesPerPass && frontEnd_; ++i) {
      auto message = reader_.read(frontEnd_.get());
      // QEMU closing the socket ends the session with nothing to report; any other failed read is
      // reported.
      if (!message) return endSession(reader_.peerClosed() ? std::nullopt : std::optional(message.error()));
      if (!*message) return;
      if (auto handled = session_.handle(std::move(**message), frontEnd_.get()); !handled)
        return endSession(handled.error());
      followSession();
    }
  }

  // After each message: the kicks it set, and the rings it stopped, take
  // effect before anything else touches the rings.
  void followSession() {
    // Kick registrations are redone only when the session's kick generation has changed.
    if (session_.kickGeneration() != kickGeneration_) {
      kickGeneration_ = session_.kickGeneration();
      for (int& fd : kicks_) {
        // Old kick files leave the epoll set before the session releases them.
        if (fd >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        fd = -1;
      }
      session_.releaseOldKicks();
      // Edge-triggered and never read: each kick wakes us once, whatever
      // its count and its file's flags (shared_eventfd.h).
      for (size_t i = 0; i < kVsockQueueCount; ++i) {
        const int fd = session_.kickFd(i);
        // A kick that cannot be watched stays -1 in kicks_.
        if (fd >= 0 && watch(fd, kTagKick + i, EPOLLIN | EPOLLET)) kicks_[i] = fd;
      }
    }
    setUp(session_.ready());
  }

  void setUp(bool ready) {
    // Only transitions act, so the muxer hears of each change once.
    if (ready == up_) return;
    up_ = ready;
    muxer_->setTransportUp(ready);
    // A ring that starts may hold what the guest queued before.
    txPending_ = rxPending_ = ready;
  }

  // The session is over: nothing more is read from QEMU. `why` is QEMU's
  // fault, reported once.
  void endSession(std::optional<Error> why = std::nullopt) {
    // Checking frontEnd_ makes the removal and the failure report happen once, however often the
    // session is ended.
    if (frontEnd_) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, frontEnd_.get(), nullptr);
      frontEnd_.reset();
      if (why && failed_) {
        queue_.post([device = device_, failed = failed_, why = *why] {
          if (device.lock()) failed(why);
        });
      }
    }
    for (int& fd : kicks_) {
      if (fd >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      fd = -1;
    }
    // A fresh session with zero cid and memory size drops the old one's rings and memory table.
    session_ = VhostSession(0, 0);
    setUp(false);
  }

  // The driver queued buffers on ring `index`: the next pass looks.
  void kicked(size_t index) {
    // The transmit ring sets txPending_ and any other valid ring sets rxPending_; out-of-range
    // indexes are ignored.
    if (index < kVsockQueueCount) (index == kTxQueue ? txPending_ : rxPending_) = true;
  }

  void runCommands(VsockTime now) {
    uint64_t count;
    // This drains the wake counter, and on the non-blocking eventfd an empty counter only fails
    // the read. It also runs from readTransmitRing, so a later wake event may find no commands.
    [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    std::vector<Command> commands;
    {
      std::lock_guard lock(mutex_);
      // Swapping out the list lets the commands run without the lock, and any posted meanwhile
      // wait for the next wake.
      commands.swap(commands_);
      commandsWaiting_.store(false, std::memory_order_relaxed);
    }
    for (Command& c : commands) {
      switch (c.kind) {
        case Command::Kind::connect: muxer_->connect(c.port, std::move(c.completion), now); break;
        case Command::Kind::listen: muxer_->listen(c.port); break;
        case Command::Kind::unlisten: muxer_->unlisten(c.port); break;
        case Command::Kind::answer: muxer_->answerOffer(c.port, c.guestPort, c.token, c.accepted); break;
      }
    }
  }

  // The guest's packets, at most kMaxChainsPerPass; true when the ring is
  // empty (or broken).
  bool readTransmitRing(VsockTime now) {
    Virtqueue& ring = session_.queue(kTxQueue);
    for (size_t budget = kMaxChainsPerPass; budget > 0; --budget) {
      // An empty ring and a broken one both end the pass as done.
      if (ring.pop(chain_) != Virtqueue::Pop::chain) return true;
      // What the main queue asked before the guest queued this packet (a
      // listen, say) comes first, whatever order the events arrive in.
      if (commandsWaiting_.load(std::memory_order_acquire)) runCommands(now);
      const auto header = readGuestPacket(chain_, payload_);
      // The chain goes back with 0 bytes written before the muxer acts on the packet, whether or
      // not its header was accepted.
      ring.push(chain_.head, 0);
      if (header) muxer_->fromGuest(*header, payload_, now);
    }
    // The budget is spent with chains possibly left, so txPending_ stays set and the next wait
    // does not block.
    return false;
  }

  // After each round of events: the rings' work, then the timers.
  void settle() {
    const VsockTime now = VsockClock::now();
    muxer_->expire(now);
    if (!up_) {
      // While the transport is down, pending flags are dropped; setUp sets them again when the
      // rings come up.
      txPending_ = rxPending_ = false;
      signalDriver();  // a ring that broke while down owes its error
      return;
    }
    if (txPending_) txPending_ = !readTransmitRing(now);
    RingReceiveQueue receive(session_.queue(kRxQueue));
    // rxPending_ stays set while toGuest reports unfinished work, so the next wait does not block.
    rxPending_ = !muxer_->toGuest(receive);
    signalDriver();
    setUp(session_.ready());  // a ring that broke ends the connections
  }

  // The calls and errors the rings owe the driver, written by the writer:
  // QEMU can make any write to them block.
  void signalDriver() {
    for (size_t i = 0; i < kVsockQueueCount; ++i) {
      Virtqueue& ring = session_.queue(i);
      // Calls and errors are taken after this pass's pushes and breaks, at most one of each per
      // ring.
      if (SharedEventfd call = ring.takeCall()) writer_->signal(std::move(call));
      if (SharedEventfd error = ring.takeError()) writer_->signal(std::move(error));
    }
  }

  common::UniqueFd frontEnd_;
  VhostSession session_;
  dispatch::MainQueue& queue_;
  std::weak_ptr<VsockDevice> device_;
  common::UniqueFd epoll_;
  common::UniqueFd wake_;
  std::unique_ptr<VsockMuxer> muxer_;
  std::unique_ptr<EventfdWriter> writer_;
  SessionFailed failed_;
  VhostMessageReader reader_;
  std::array<int, kVsockQueueCount> kicks_{-1, -1};
  uint64_t kickGeneration_ = 0;
  bool up_ = false;
  bool txPending_ = false;
  bool rxPending_ = false;
  Chain chain_;
  std::vector<uint8_t> payload_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> commandsWaiting_{false};
  std::mutex mutex_;
  std::vector<Command> commands_;  // guarded by mutex_
  bool ended_ = false;             // guarded by mutex_
};

Result<std::shared_ptr<VsockDevice>> VsockDevice::start(common::UniqueFd frontEnd, uint64_t guestCid,
                                                        uint64_t memorySize, dispatch::MainQueue& queue,
                                                        SessionFailed failed) {
  // The device must exist first because the engine keeps a weak pointer to it.
  auto device = std::make_shared<VsockDevice>(queue);
  auto engine = std::make_unique<Engine>(std::move(frontEnd), guestCid, memorySize, queue, device, std::move(failed));
  // If opening fails, the engine is destroyed here and no thread ever exists.
  if (auto opened = engine->open(guestCid); !opened) return std::unexpected(opened.error());
  // The thread holds a raw pointer; the device owns the engine, and stop joins the thread before
  // destroying it.
  Engine* running = engine.get();
  device->engine_ = std::move(engine);
  try {
    device->thread_ = std::thread([running] { running->run(); });
  } catch (const std::system_error& e) {
    // On this return the device is destroyed; its stop finds no joinable thread and just drops the
    // engine.
    return std::unexpected(Error("cannot start the vsock device's thread: " + common::os_error_text(e.code().value())));
  }
  return device;
}

VsockDevice::VsockDevice(dispatch::MainQueue& queue) : queue_(queue) {}

VsockDevice::~VsockDevice() { stop(); }

void VsockDevice::stop() {
  // stopped_ makes stop run once, whether it is called directly or from the destructor.
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    engine_->requestStop();
    thread_.join();
  }
  engine_.reset();
  offers_.clear();
}

void VsockDevice::connect(uint32_t port, ConnectCompletion completion) {
  Command command{Command::Kind::connect, port, 0, 0, false, std::move(completion)};
  // stopped_ is checked first because engine_ is null after stop. When the engine refuses, command
  // still holds the completion, which then fails on the main queue.
  if (!stopped_ && engine_->post(command)) return;
  queue_.post([completion = std::move(command.completion), port] {
    completion(std::unexpected(
        Error("cannot connect to the guest's port " + std::to_string(port) + ": " + common::os_error_text(ENODEV))));
  });
}

void VsockDevice::listen(uint32_t port, MachineBackend::Offer offer) {
  // The offer is recorded even on a stopped device; only the engine is not told.
  offers_[port] = std::move(offer);
  Command command{Command::Kind::listen, port, 0, 0, false, nullptr};
  if (!stopped_) engine_->post(command);
}

void VsockDevice::unlisten(uint32_t port) {
  offers_.erase(port);
  Command command{Command::Kind::unlisten, port, 0, 0, false, nullptr};
  if (!stopped_) engine_->post(command);
}

void VsockDevice::offerOnMain(uint32_t hostPort, uint32_t guestPort, uint64_t token, common::UniqueFd hostEnd) {
  bool accepted = false;
  if (auto it = offers_.find(hostPort); it != offers_.end() && !stopped_) {
    const MachineBackend::Offer offer = it->second;  // the offer may unlisten its own port
    accepted = offer(std::make_shared<VirtioSocketConnection>(std::move(hostEnd), guestPort, hostPort));
  }
  // Not offered (nobody listens now): closed before the answer frees the
  // offer's slot.
  hostEnd.reset();
  Command answer{Command::Kind::answer, hostPort, guestPort, token, accepted, nullptr};
  // Accepted or not, an answer is posted so the engine learns the outcome for this token.
  if (!stopped_) engine_->post(answer);
}

}  // namespace verdanook::vzl::qemu
