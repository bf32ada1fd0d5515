// verdanook-desktop-loopback: the desktop's backend and page over
// 127.0.0.1, for browser tests and for a look without a display. Prints
// "http://127.0.0.1:PORT/#t=<token>" as its first line, then serves until
// SIGTERM, SIGINT or SIGHUP, which take the app's normal exit path. Takes no
// arguments; the environment is the app's (VERDANOOK_HOME, VERDANOOK_NODE,
// VERDANOOK_PLANET_CLI, ...) plus VERDANOOK_TEST_DIALOG for the folder
// dialog's answer.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/dispatcher.h"
#include "apps/desktop/loopback/framework_commands.h"
#include "apps/desktop/loopback/loopback_server.h"
#include "common/fd_io.h"
#include "common/main_guard.h"

namespace {

using namespace verdanook::desktop;

constexpr std::string_view kFailurePrefix = "Verdanook desktop failed: ";
// Sent to ourselves when the server stops serving on its own.
constexpr int kServingEnded = SIGUSR1;

// The app handle of this shell: events go to the page's open streams.
class LoopbackApp final : public AppHandle {
 public:
  void attach(loopback::Server* server) { server_.store(server); }
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    loopback::Server* server = server_.load();
    if (server == nullptr) return {};  // no page yet: nobody listens
    return server->emit(event, payload_json);
  }

 private:
  std::atomic<loopback::Server*> server_{nullptr};
};

int fail(std::string_view text) {
  verdanook::common::write_escaped_failure(STDERR_FILENO, kFailurePrefix, text);
  return 1;
}

int run(int argc, char** argv) {
  if (argc > 1) return fail(std::string("unexpected argument ") + argv[1]);

  // Signals are taken by sigwait below, so every thread starts with them
  // blocked. One our starter ignored (a shell's background job ignores
  // SIGINT) would be discarded instead of waiting: back to the default,
  // which never acts while blocked.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, kServingEnded}) sigaddset(&exit_signals, s);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
  for (int s : {SIGTERM, SIGINT, SIGHUP, kServingEnded}) signal(s, SIG_DFL);
  // A page that goes away mid-answer must not end us; children get SIGPIPE back.
  signal(SIGPIPE, SIG_IGN);

  LoopbackApp app;
  std::optional<Dispatcher> dispatcher(std::in_place, app);
  auto handler = [&app, &dispatcher](std::string_view cmd, std::string_view args_json, Resolver resolve) {
    if (dispatcher->dispatch(cmd, args_json, resolve)) return;
    if (auto reply = loopback::framework_command(app.env(), cmd, args_json)) return resolve(std::move(*reply));
    resolve(command_not_found(cmd));
  };
  std::atomic<bool> stopping{false};
  auto server = loopback::Server::start(0, loopback::new_token(), handler, [&stopping] {
    if (!stopping.load()) kill(getpid(), kServingEnded);
  });
  if (!server) return fail(server.error());
  app.attach(server->get());

  std::string line = (*server)->launch_url() + "\n";
  if (!verdanook::common::write_all(STDOUT_FILENO, line)) {
    // Nobody can open the page; end as on any start-up failure.
    stopping = true;
    (*server)->stop();
    dispatcher->run_event(Dispatcher::RunEvent::Exit);
    return fail("cannot print the address");
  }

  int received = 0;
  while (sigwait(&exit_signals, &received) != 0) {
  }
  stopping = true;
  dispatcher->run_event(Dispatcher::RunEvent::ExitRequested);
  (*server)->stop();
  dispatcher->run_event(Dispatcher::RunEvent::Exit);
  dispatcher.reset();
  app.attach(nullptr);
  if (received == kServingEnded) return fail("the loopback server stopped serving");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return verdanook::common::run_guarded(kFailurePrefix, 1, [&] { return run(argc, argv); });
}
