// The fake backend: a machine that runs nothing, scripted by tests.
//
// Start succeeds at once unless told otherwise (fail with an error, or stay
// pending until the test completes it). The guest stops or fails when the
// test says so. Virtual sockets are socket pairs: a guest port answers a
// connect only when the test serves it, and the test can hold connects
// pending (to see what the host does with connects in flight), then
// complete or fail them; a test can also connect from the guest to a host
// port, which the listener's delegate accepts or refuses.
//
// Every control call may be made from any thread: it posts its work to the
// machine's main queue, so its effect is ordered with everything else
// there. The counts may be read from any thread.
//
// Selected through VZL_BACKEND=fake (a program's own tests), the fake reads
// its script from the environment:
//   VZL_FAKE_START_ERROR=<text>   start fails with that description
//   VZL_FAKE_STOP_AFTER_MS=<n>    the guest stops n ms after it started
//   VZL_FAKE_FAIL_AFTER_MS=<n>    the guest fails n ms after it started, with
//   VZL_FAKE_FAIL_ERROR=<text>    that description ("guest failed" if unset)
//   VZL_FAKE_ECHO_PORTS=<p,...>   these guest ports echo what they receive
//   VZL_FAKE_CONSOLE=echo         the console echoes each line it reads; a
//                                 line "poweroff" stops the guest, a line
//                                 "panic" fails it with "guest panicked", a
//                                 line "connect <port> <text>" has a guest
//                                 program connect to that host port, send
//                                 the text, half-close and print
//                                 "reply <what came back>" (or "refused")
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "vm-host/vzl/backend.h"

namespace verdanook::vzl::fake {

struct Script {
  std::optional<std::string> startError;
  std::optional<int> stopAfterMs;
  std::optional<int> failAfterMs;
  std::string failError = "guest failed";
  std::set<uint32_t> echoPorts;
  bool consoleEcho = false;

  // The script the environment describes (see above); unset variables keep
  // the defaults, malformed numbers are ignored.
  static Script fromEnvironment();
};

class FakeMachine final : public MachineBackend, public std::enable_shared_from_this<FakeMachine> {
 public:
  // Runs on the main queue with the guest's end of a new connection to a
  // served guest port, and the host port it came from.
  using GuestServer = std::function<void(common::UniqueFd guestEnd, uint32_t hostPort)>;

  FakeMachine(const VirtualMachineConfiguration& configuration, dispatch::MainQueue& queue,
              std::weak_ptr<MachineEvents> events, Script script);

  // Scripting the start (before start() is called).
  void failStartWith(Error error);
  void holdStart();
  // Completes a held start.
  void completeStart(Result<void> result);

  // The guest powers off, or fails with `error`.
  void stopGuest();
  void failGuest(Error error);

  // Guest ports.
  void serveGuestPort(uint32_t port, GuestServer server);
  // While held, connects stay pending until completed or failed, first in
  // first out. heldConnects() counts the connects held and not yet told to
  // complete or fail, so `while (heldConnects() > 0) failHeldConnect(e)`
  // ends each exactly once; with none held the two calls do nothing.
  void holdConnects(bool hold);
  size_t heldConnects() const { return held_count_.load(); }
  void completeHeldConnect();
  void failHeldConnect(Error error);

  // A guest program connects to host `port`; `done` runs on the main queue
  // with the guest's end when the host accepted, else nullopt (refused or
  // nothing listening).
  void connectFromGuest(uint32_t port, std::function<void(std::optional<common::UniqueFd>)> done);

  bool started() const { return running_.load(); }
  size_t startCount() const { return start_count_.load(); }
  const VirtualMachineConfiguration& configuration() const { return configuration_; }

  // MachineBackend.
  void start(std::function<void(Result<void>)> completion) override;
  void connect(uint32_t port, ConnectCompletion completion) override;
  void listen(uint32_t port, Offer offer) override;
  void unlisten(uint32_t port) override;

 private:
  struct HeldConnect {
    uint32_t port;
    ConnectCompletion completion;
  };
  // Main queue only below.
  void finishConnect(uint32_t port, ConnectCompletion completion);
  void afterStart();
  void startConsoleEcho();
  void consoleConnect(const std::string& request, int consoleOut);
  // Takes one from the held count; false when it is zero. Any thread.
  bool takeHeldCount();

  VirtualMachineConfiguration configuration_;
  dispatch::MainQueue& queue_;
  std::weak_ptr<MachineEvents> events_;
  Script script_;

  std::optional<Error> startError_;
  bool holdStart_ = false;
  std::function<void(Result<void>)> pendingStart_;
  std::map<uint32_t, GuestServer> servers_;
  std::map<uint32_t, Offer> offers_;
  bool holdConnects_ = false;
  std::deque<HeldConnect> held_;
  uint32_t nextHostPort_ = 1024;
  uint32_t nextGuestPort_ = 49152;

  std::atomic<bool> running_{false};
  std::atomic<size_t> start_count_{0};
  std::atomic<size_t> held_count_{0};
};

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(Script script = {}) : script_(std::move(script)) {}

  std::string_view name() const override { return "fake"; }
  std::shared_ptr<MachineBackend> makeMachine(const VirtualMachineConfiguration& configuration,
                                              dispatch::MainQueue& queue, std::weak_ptr<MachineEvents> events) override;

  // The machine made last (for the test that made it), or null.
  std::shared_ptr<FakeMachine> lastMachine();

 private:
  Script script_;
  std::mutex mutex_;
  std::weak_ptr<FakeMachine> last_;
};

// The rows a test build adds to the backend table: the fake, scripted from
// the environment.
inline constexpr std::array<BackendRow, 1> kTestBackends{
    BackendRow{"fake",
               [] { return std::shared_ptr<Backend>(std::make_shared<FakeBackend>(Script::fromEnvironment())); }},
};

}  // namespace verdanook::vzl::fake
