/*
 * Implements the scripted fake machine. Each control call posts a closure to the main queue, so
 * the maps, the held connects and the start state are touched only there, while running_ and the
 * counts are atomics that any thread may read. start() either parks its completion for
 * completeStart(), fails it with the scripted error, or calls afterStart(), which marks the guest
 * running, schedules timed stops or failures and may start the console echo. Both connect
 * directions hand one end of a fresh socket pair to each side. Blocking loops run on the global
 * pool and reach the machine again through stopGuest(), failGuest() and connectFromGuest().
 */
#include "vm-host/vzl/fake/fake_backend.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "common/fd_io.h"
#include "common/sigpipe.h"
#include "common/socket_io.h"

namespace verdanook::vzl::fake {

namespace {

// The console's lines and replies are cut to this many bytes.
constexpr size_t kConsoleLineLimit = 4096;

// Gives nullopt for unset, empty, partly numeric, negative or int-overflowing text, so "25ms" or
// "-1" leaves the script's default in place.
std::optional<int> numberVariable(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  int value = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || value < 0) return std::nullopt;
  return value;
}

// A connected stream pair: [0] the host's end, [1] the guest's.
Result<std::pair<common::UniqueFd, common::UniqueFd>> streamPair() {
  int fds[2];
  // SOCK_CLOEXEC keeps both ends out of any child process started later.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(Error::fromErrno(errno));
  return std::pair{common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

// Sends back everything it reads, then half-closes; on a pool thread.
void echo(common::UniqueFd guestEnd) {
  // The descriptor is kept in a shared_ptr so the closure stays copyable, as std::function
  // requires; it lives as long as that closure.
  auto fd = std::make_shared<common::UniqueFd>(std::move(guestEnd));
  dispatch::globalQueue().async([fd] {
    char buffer[65536];
    for (;;) {
      auto n = common::read_some(fd->get(), buffer, sizeof buffer);
      // A failed read or end of file ends the loop, and so does a failed send; either way the
      // write side is then half-closed, so the peer sees end of file after the echoed bytes.
      if (!n || *n == 0) break;
      if (!common::send_all(fd->get(), std::string_view(buffer, *n))) break;
    }
    ::shutdown(fd->get(), SHUT_WR);
  });
}

}  // namespace

Script Script::fromEnvironment() {
  Script script;
  if (const char* text = std::getenv("VZL_FAKE_START_ERROR")) script.startError = text;
  script.stopAfterMs = numberVariable("VZL_FAKE_STOP_AFTER_MS");
  script.failAfterMs = numberVariable("VZL_FAKE_FAIL_AFTER_MS");
  if (const char* text = std::getenv("VZL_FAKE_FAIL_ERROR")) script.failError = text;
  // Items are split on commas, and only those that parse wholly as a uint32 are kept: "80,x,,443"
  // gives {80, 443}, and repeated ports collapse in the set.
  if (const char* text = std::getenv("VZL_FAKE_ECHO_PORTS")) {
    std::string_view rest(text);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      uint32_t port = 0;
      auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), port);
      if (error == std::errc() && end == item.data() + item.size()) script.echoPorts.insert(port);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // Any value other than exactly "echo" leaves the console echo off.
  if (const char* text = std::getenv("VZL_FAKE_CONSOLE")) script.consoleEcho = std::string_view(text) == "echo";
  return script;
}

FakeMachine::FakeMachine(const VirtualMachineConfiguration& configuration, dispatch::MainQueue& queue,
                         std::weak_ptr<MachineEvents> events, Script script)
    : configuration_(configuration), queue_(queue), events_(std::move(events)), script_(std::move(script)) {
  // failStartWith() can later replace this scripted error.
  if (script_.startError) startError_ = Error(*script_.startError);
  for (uint32_t port : script_.echoPorts) {
    servers_[port] = [](common::UniqueFd guestEnd, uint32_t) { echo(std::move(guestEnd)); };
  }
}

void FakeMachine::failStartWith(Error error) {
  // Only a start() whose closure runs after this one sees the new error.
  queue_.post([self = shared_from_this(), error = std::move(error)] { self->startError_ = error; });
}

void FakeMachine::holdStart() {
  queue_.post([self = shared_from_this()] { self->holdStart_ = true; });
}

void FakeMachine::completeStart(Result<void> result) {
  queue_.post([self = shared_from_this(), result = std::move(result)]() mutable {
    // The completion is moved out and explicitly cleared, because a moved-from std::function is
    // not guaranteed to be empty; a second completeStart(), or one with no held start, therefore
    // does nothing.
    auto completion = std::move(self->pendingStart_);
    self->pendingStart_ = nullptr;
    if (!completion) return;
    // afterStart() runs before the completion, so the completion already sees started() as true.
    if (result) self->afterStart();
    completion(std::move(result));
  });
}

void FakeMachine::start(std::function<void(Result<void>)> completion) {
  // Counted on the caller's thread, so startCount() reflects the call before its closure runs.
  ++start_count_;
  queue_.post([self = shared_from_this(), completion = std::move(completion)]() mutable {
    // A held start takes precedence over a scripted error; completeStart() then decides the
    // result.
    if (self->holdStart_) {
      self->pendingStart_ = std::move(completion);
      return;
    }
    if (self->startError_) {
      completion(std::unexpected(*self->startError_));
      return;
    }
    self->afterStart();
    completion({});
  });
}

// Each timed event is a pool item that sleeps and then posts through stopGuest() or failGuest().
// Both do nothing once running_ is false, so only the first to fire is reported: with a stop at
// 100 ms and a failure at 50 ms, the failure is reported and the stop finds the guest already
// stopped.
void FakeMachine::afterStart() {
  running_.store(true);
  auto later = [self = shared_from_this()](int ms, std::function<void()> what) {
    dispatch::globalQueue().async([self, ms, what = std::move(what)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      what();
    });
  };
  if (script_.stopAfterMs) later(*script_.stopAfterMs, [self = shared_from_this()] { self->stopGuest(); });
  if (script_.failAfterMs) {
    later(*script_.failAfterMs, [self = shared_from_this()] { self->failGuest(Error(self->script_.failError)); });
  }
  if (script_.consoleEcho) startConsoleEcho();
}

void FakeMachine::startConsoleEcho() {
  // Only the first serial port's attachment is served; without one, no echo runs.
  if (configuration_.serialPorts.empty() || !configuration_.serialPorts[0].attachment) return;
  const FileHandleSerialPortAttachment ports = *configuration_.serialPorts[0].attachment;
  dispatch::globalQueue().async([self = shared_from_this(), ports] {
    // The console may be a pipe whose reader left: writing to it is then an
    // error on this pool thread, not a signal to the process.
    common::block_sigpipe_on_this_thread();
    std::string line;
    char c;
    for (;;) {
      auto n = common::read_some(ports.fileHandleForReading, &c, 1);
      if (!n || *n == 0) return;
      // Characters past kConsoleLineLimit are dropped, so a 5000-byte line is echoed as its first
      // 4096 bytes.
      if (c != '\n') {
        if (line.size() < kConsoleLineLimit) line += c;
        continue;
      }
      // Each line is echoed before it is acted on; "poweroff" and "panic" end the loop, while
      // "connect" keeps reading.
      if (!common::write_all(ports.fileHandleForWriting, line + "\n")) return;
      if (line == "poweroff") return self->stopGuest();
      if (line == "panic") return self->failGuest(Error("guest panicked"));
      if (line.starts_with("connect ")) self->consoleConnect(line.substr(8), ports.fileHandleForWriting);
      line.clear();
    }
  });
}

// The port is everything before the first blank: "80 hi" gives port 80 and the text "hi", "80"
// alone gives empty text, and "8x hi" or " hi" writes "bad port".
void FakeMachine::consoleConnect(const std::string& request, int consoleOut) {
  // "<port> <text>": a guest program's connection to a host port.
  const size_t blank = request.find(' ');
  const std::string_view digits = std::string_view(request).substr(0, blank);
  uint32_t port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    (void)common::write_all(consoleOut, "bad port\n");
    return;
  }
  std::string text = blank == std::string::npos ? "" : request.substr(blank + 1);
  connectFromGuest(port, [consoleOut, text](std::optional<common::UniqueFd> fd) {
    if (!fd) {
      (void)common::write_all(consoleOut, "refused\n");
      return;
    }
    // The exchange blocks, so it runs on the pool, not the main queue.
    auto stream = std::make_shared<common::UniqueFd>(std::move(*fd));
    dispatch::globalQueue().async([stream, consoleOut, text] {
      common::block_sigpipe_on_this_thread();
      std::string reply;
      // Sending the text and then half-closing gives the host side an end of file. The reply is
      // read until end of file, an error, or more than kConsoleLineLimit bytes, and is printed cut
      // to that limit. A failed send prints an empty reply.
      if (common::send_all(stream->get(), text)) {
        ::shutdown(stream->get(), SHUT_WR);
        char buffer[4096];
        for (;;) {
          auto n = common::read_some(stream->get(), buffer, sizeof buffer);
          if (!n || *n == 0 || reply.size() > kConsoleLineLimit) break;
          reply.append(buffer, *n);
        }
      }
      (void)common::write_all(consoleOut, "reply " + reply.substr(0, kConsoleLineLimit) + "\n");
    });
  });
}

void FakeMachine::stopGuest() {
  queue_.post([self = shared_from_this()] {
    // The exchange makes stop and failure one-shot and mutually exclusive: only the first after a
    // start is reported, and nothing is reported before a start. The events object is held weakly,
    // so a listener that is gone hears nothing.
    if (!self->running_.exchange(false)) return;
    if (auto events = self->events_.lock()) events->backendGuestDidStop();
  });
}

void FakeMachine::failGuest(Error error) {
  queue_.post([self = shared_from_this(), error = std::move(error)] {
    if (!self->running_.exchange(false)) return;
    if (auto events = self->events_.lock()) events->backendDidStopWithError(error);
  });
}

void FakeMachine::serveGuestPort(uint32_t port, GuestServer server) {
  // A later call for the same port replaces its server.
  queue_.post([self = shared_from_this(), port, server = std::move(server)] { self->servers_[port] = server; });
}

void FakeMachine::holdConnects(bool hold) {
  queue_.post([self = shared_from_this(), hold] { self->holdConnects_ = hold; });
}

bool FakeMachine::takeHeldCount() {
  size_t held = held_count_.load();
  // compare_exchange_weak reloads held on each failure, spurious or not, so concurrent callers
  // never take the count below zero: with one held and two callers, one gets true and the other
  // sees zero and gets false.
  while (held > 0) {
    if (held_count_.compare_exchange_weak(held, held - 1)) return true;
  }
  return false;
}

void FakeMachine::completeHeldConnect() {
  // The count is taken before posting, so heldConnects() drops at once. The posted pop always
  // finds an entry, because every increment in connect() follows a push, and the count never
  // exceeds the entries still queued.
  if (!takeHeldCount()) return;
  queue_.post([self = shared_from_this()] {
    HeldConnect held = std::move(self->held_.front());
    self->held_.pop_front();
    // It still fails if the guest has stopped or the port is no longer served.
    self->finishConnect(held.port, std::move(held.completion));
  });
}

void FakeMachine::failHeldConnect(Error error) {
  if (!takeHeldCount()) return;
  queue_.post([self = shared_from_this(), error = std::move(error)] {
    HeldConnect held = std::move(self->held_.front());
    self->held_.pop_front();
    held.completion(std::unexpected(error));
  });
}

void FakeMachine::connect(uint32_t port, ConnectCompletion completion) {
  queue_.post([self = shared_from_this(), port, completion = std::move(completion)]() mutable {
    // The hold is checked when this closure runs, not when connect() was called.
    if (self->holdConnects_) {
      self->held_.push_back({port, std::move(completion)});
      ++self->held_count_;
      return;
    }
    self->finishConnect(port, std::move(completion));
  });
}

void FakeMachine::finishConnect(uint32_t port, ConnectCompletion completion) {
  auto server = servers_.find(port);
  // A guest that is not running, or a port without a server, fails the connect with the
  // connection-reset error.
  if (!running_.load() || server == servers_.end()) {
    completion(std::unexpected(Error::fromErrno(ECONNRESET)));
    return;
  }
  auto pair = streamPair();
  if (!pair) {
    completion(std::unexpected(pair.error()));
    return;
  }
  // Host ports count up from 1024, and only successful pairs use one. The server receives the
  // guest's end before the completion receives the host's.
  const uint32_t hostPort = nextHostPort_++;
  server->second(std::move(pair->second), hostPort);
  completion(std::make_shared<VirtioSocketConnection>(std::move(pair->first), hostPort, port));
}

// Replaces any offer already on the port; unlisten() of an unknown port does nothing.
void FakeMachine::listen(uint32_t port, Offer offer) { offers_[port] = std::move(offer); }

void FakeMachine::unlisten(uint32_t port) { offers_.erase(port); }

void FakeMachine::connectFromGuest(uint32_t port, std::function<void(std::optional<common::UniqueFd>)> done) {
  queue_.post([self = shared_from_this(), port, done = std::move(done)] {
    auto offer = self->offers_.find(port);
    if (!self->running_.load() || offer == self->offers_.end()) return done(std::nullopt);
    auto pair = streamPair();
    if (!pair) return done(std::nullopt);
    // The guest-side port number advances even when the offer later refuses.
    auto connection = std::make_shared<VirtioSocketConnection>(std::move(pair->first), self->nextGuestPort_++, port);
    // Copied: the delegate may replace the listener while it decides.
    Offer ask = offer->second;
    // On refusal the host's connection is closed and done gets nullopt; on acceptance done gets
    // the guest's end.
    if (!ask(connection)) {
      connection->close();
      return done(std::nullopt);
    }
    done(std::move(pair->second));
  });
}

std::shared_ptr<MachineBackend> FakeBackend::makeMachine(const VirtualMachineConfiguration& configuration,
                                                         dispatch::MainQueue& queue,
                                                         std::weak_ptr<MachineEvents> events) {
  // Each machine gets its own copy of the backend's script. last_ is weak, so the backend does not
  // keep a finished machine alive, and the mutex guards it against lastMachine() on another
  // thread.
  auto machine = std::make_shared<FakeMachine>(configuration, queue, std::move(events), script_);
  std::lock_guard lock(mutex_);
  last_ = machine;
  return machine;
}

std::shared_ptr<FakeMachine> FakeBackend::lastMachine() {
  std::lock_guard lock(mutex_);
  // Null before any machine was made, or once the last one is gone.
  return last_.lock();
}

}  // namespace verdanook::vzl::fake
