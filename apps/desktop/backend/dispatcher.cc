#include "apps/desktop/backend/dispatcher.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>

#include "apps/desktop/backend/blocking_pool.h"
#include "apps/desktop/backend/bootstrap.h"
#include "apps/desktop/backend/error.h"
#include "apps/desktop/backend/planet.h"
#include "common/json_parse.h"

namespace verdanook::desktop {

namespace json = common::json;

namespace {

enum class Command {
  Bootstrap,
  TerminalOpen,
  TerminalWrite,
  TerminalResize,
  TerminalAck,
  TerminalClose,
  SemanticOpen,
  SemanticSend,
  SemanticAck,
  SemanticClose,
  PlanetRequest,
};

constexpr std::array<std::pair<std::string_view, Command>, 11> kCommands = {{
    {"bootstrap", Command::Bootstrap},
    {"terminal_open", Command::TerminalOpen},
    {"terminal_write", Command::TerminalWrite},
    {"terminal_resize", Command::TerminalResize},
    {"terminal_ack", Command::TerminalAck},
    {"terminal_close", Command::TerminalClose},
    {"semantic_open", Command::SemanticOpen},
    {"semantic_send", Command::SemanticSend},
    {"semantic_ack", Command::SemanticAck},
    {"semantic_close", Command::SemanticClose},
    {"planet_request", Command::PlanetRequest},
}};

std::optional<Command> find_command(std::string_view name) {
  for (const auto& [text, command] : kCommands) {
    if (text == name) return command;
  }
  return std::nullopt;
}

Reply ok(std::string json) { return Reply{true, std::move(json)}; }
Reply failed(const DesktopError& e) { return Reply{false, e.command_error_json()}; }

// The whole of one planet request, run on a pool thread: reading the
// argument included, so nothing of it runs on the main thread.
Reply run_planet_request(const AppHandle& app, std::string_view args_json) {
  constexpr std::string_view name = "planet_request";
  auto argument = read_request_argument(name, args_json);
  if (!argument) return std::move(argument.error());
  auto request = read_planet_request(*argument->request);
  if (!request) return invalid_args(name, request.error().message());
  auto data = execute(app, *request);
  if (!data) return failed(data.error());
  return ok(std::move(*data));
}

// Calls a resolver once, whichever of a job's end and its abnormal end
// comes first.
class OnceResolver {
 public:
  explicit OnceResolver(Resolver resolve) : resolve_(std::move(resolve)) {}
  void operator()(Reply reply) {
    if (!called_.exchange(true)) resolve_(std::move(reply));
  }

 private:
  Resolver resolve_;
  std::atomic<bool> called_{false};
};

// ---------------------------------------------------------------------------
// Where the terminal and semantic-worker registries plug in. Until they
// exist, their eight commands read the `request` key like every command and
// then answer that the registry is not built; the exit handling has nothing
// to stop.

struct Registries {
  // Each registry's shutdown_all; the failure's display text.
  std::expected<void, std::string> shutdown_terminals() { return {}; }
  std::expected<void, std::string> shutdown_semantic_workers() { return {}; }

  Reply run(Command command, const json::Value& /*request*/) {
    switch (command) {
      case Command::TerminalOpen:
      case Command::TerminalWrite:
      case Command::TerminalResize:
      case Command::TerminalAck:
      case Command::TerminalClose:
        return failed(DesktopError::terminal_setup("the terminal registry is not built yet"));
      default:
        return failed(DesktopError::terminal_setup("the semantic-worker registry is not built yet"));
    }
  }
};

// ---------------------------------------------------------------------------

}  // namespace

void run_exit_cleanup(const std::function<std::expected<void, std::string>()>& terminals,
                      const std::function<std::expected<void, std::string>()>& semantic_workers, std::FILE* err) {
  // The semantic workers are stopped even when the terminals failed to.
  if (auto r = terminals(); !r) std::fprintf(err, "terminal cleanup failed: %s\n", r.error().c_str());
  if (auto r = semantic_workers(); !r) std::fprintf(err, "semantic cleanup failed: %s\n", r.error().c_str());
  std::fflush(err);
}

struct Dispatcher::State {
  explicit State(AppHandle& a) : app(a) {}
  AppHandle& app;
  Registries registries;
  bool exit_handled = false;
  // Last: destroyed first. Planet jobs hold only the app handle and their
  // resolver, never this state, so one still running after the pool's exit
  // grace touches nothing freed here.
  BlockingPool pool;
};

Dispatcher::Dispatcher(AppHandle& app) : state_(std::make_unique<State>(app)) {}

Dispatcher::~Dispatcher() {
  if (!state_->exit_handled) run_event(RunEvent::Exit);
}

bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Resolver resolve) {
  const std::optional<Command> command = find_command(name);
  if (!command) return false;

  if (*command == Command::PlanetRequest) {
    // Moved whole to the pool: the argument is read there too.
    auto once = std::make_shared<OnceResolver>(std::move(resolve));
    const AppHandle* app = &state_->app;
    state_->pool.post([app, args = std::string(args_json), once] { (*once)(run_planet_request(*app, args)); },
                      [once](std::string what) { (*once)(failed(DesktopError::planet_request(std::move(what)))); });
    return true;
  }

  if (*command == Command::Bootstrap) {
    // Takes no argument: whatever came is not read. Runs the handoff
    // recovery on this (the main) thread, with no time limit, by design.
    auto answer = bootstrap(state_->app);
    resolve(answer ? ok(std::move(*answer)) : failed(answer.error()));
    return true;
  }

  auto argument = read_request_argument(name, args_json);
  resolve(argument ? state_->registries.run(*command, *argument->request) : std::move(argument.error()));
  return true;
}

void Dispatcher::run_event(RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested:
    case RunEvent::Exit:
      state_->exit_handled = true;
      run_exit_cleanup([this] { return state_->registries.shutdown_terminals(); },
                       [this] { return state_->registries.shutdown_semantic_workers(); }, stderr);
      return;
  }
}

}  // namespace verdanook::desktop
