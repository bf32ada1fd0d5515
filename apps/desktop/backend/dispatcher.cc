#include "apps/desktop/backend/dispatcher.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <type_traits>
#include <utility>

#include "apps/desktop/backend/blocking_pool.h"
#include "apps/desktop/backend/bootstrap.h"
#include "apps/desktop/backend/error.h"
#include "apps/desktop/backend/planet.h"
#include "apps/desktop/backend/planet_budget.h"
#include "apps/desktop/backend/semantic.h"
#include "apps/desktop/backend/terminal.h"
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
// argument included, so nothing of it runs on the main thread. The reply
// holds the answer's claim on `budget` until the page has it.
Reply run_planet_request(const AppHandle& app, std::string_view args_json, const PlanetAnswerBudget& budget) {
  constexpr std::string_view name = "planet_request";
  auto argument = read_request_argument(name, args_json);
  if (!argument) return std::move(argument.error());
  auto request = read_planet_request(*argument->request);
  if (!request) return invalid_args(name, request.error().message());
  auto answer = execute(app, *request, budget);
  if (!answer) return failed(answer.error());
  return Reply{true, std::move(answer->data), std::move(answer->claim)};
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
// The terminal and semantic-worker registries behind eight of the commands.

// The command's answer: its record's reader failure as the framework's
// argument text, else the registry operation's result or error.
template <class Read, class Op>
Reply run_registry_op(std::string_view name, const json::Value& request, Read read, Op op) {
  auto argument = read(request);
  if (!argument) return invalid_args(name, argument.error().message());
  auto result = op(*argument);
  if (!result) return failed(result.error());
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return ok("null");
  } else {
    return ok(result->json());
  }
}

struct Registries {
  TerminalRegistry terminals;
  semantic::Registry semantic_workers;

  // Each registry's shutdown_all; the failure's display text.
  std::expected<void, std::string> shutdown_terminals() { return display(terminals.shutdown_all()); }
  std::expected<void, std::string> shutdown_semantic_workers() { return display(semantic_workers.shutdown_all()); }

 private:
  static std::expected<void, std::string> display(std::expected<void, DesktopError> r) {
    if (!r) return std::unexpected(r.error().message());
    return {};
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
  // Shared with the planet jobs, which may outlive this state.
  std::shared_ptr<const PlanetAnswerBudget> planet_answers = std::make_shared<const PlanetAnswerBudget>();
  // Last: destroyed first. Planet jobs hold only the app handle, the
  // answers' budget and their resolver, never this state, so one still
  // running after the pool's exit grace touches nothing freed here.
  BlockingPool pool;
};

Dispatcher::Dispatcher(AppHandle& app) : state_(std::make_unique<State>(app)) {}

Dispatcher::~Dispatcher() {
  if (!state_->exit_handled) run_event(RunEvent::Exit);
}

bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Resolver resolve) {
  const std::optional<Command> command = find_command(name);
  if (!command) return false;

  // The registry commands read their argument here, on the main thread.
  // terminal_open and semantic_open load the session through its
  // repository, whose recovery waits for locks without a time limit.
  TerminalRegistry& terminals = state_->registries.terminals;
  semantic::Registry& semantic_workers = state_->registries.semantic_workers;
  AppHandle& app = state_->app;
  auto registry_op = [&](auto read, auto op) {
    auto argument = read_request_argument(name, args_json);
    resolve(argument ? run_registry_op(name, *argument->request, read, op) : std::move(argument.error()));
    return true;
  };

  switch (*command) {
    case Command::PlanetRequest: {
      // Moved whole to the pool: the argument is read there too.
      auto once = std::make_shared<OnceResolver>(std::move(resolve));
      const AppHandle* app_handle = &state_->app;
      state_->pool.post([app_handle, budget = state_->planet_answers, args = std::string(args_json),
                         once] { (*once)(run_planet_request(*app_handle, args, *budget)); },
                        [once](std::string what) { (*once)(failed(DesktopError::planet_request(std::move(what)))); });
      return true;
    }
    case Command::Bootstrap: {
      // Takes no argument: whatever came is not read. Runs the handoff
      // recovery on this (the main) thread, with no time limit, by design.
      auto answer = bootstrap(state_->app);
      resolve(answer ? ok(std::move(*answer)) : failed(answer.error()));
      return true;
    }
    case Command::TerminalOpen:
      return registry_op(read_terminal_open_request, [&](const auto& r) { return terminals.open(app, r); });
    case Command::TerminalWrite:
      return registry_op(read_terminal_write_request, [&](const auto& r) { return terminals.write(r); });
    case Command::TerminalResize:
      return registry_op(read_terminal_resize_request, [&](const auto& r) { return terminals.resize(r); });
    case Command::TerminalAck:
      return registry_op(read_terminal_ack_request, [&](const auto& r) { return terminals.acknowledge(r); });
    case Command::TerminalClose:
      return registry_op(read_terminal_close_request, [&](const auto& r) { return terminals.close(r); });
    case Command::SemanticOpen:
      return registry_op(semantic::read_open_request, [&](const auto& r) { return semantic_workers.open(app, r); });
    case Command::SemanticSend:
      return registry_op(semantic::read_send_request, [&](const auto& r) { return semantic_workers.send(r); });
    case Command::SemanticAck:
      return registry_op(semantic::read_ack_request, [&](const auto& r) { return semantic_workers.acknowledge(r); });
    case Command::SemanticClose:
      return registry_op(semantic::read_handle_request, [&](const auto& r) { return semantic_workers.close(r); });
  }
  return false;  // every command has its case above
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
