// Stand-in for the backend's command table until it is built: just enough
// of planet_request (no checks, rough judging) to drive the loopback
// transport. Built only while apps/desktop/backend/dispatcher.cc is absent.
#include <nlohmann/json.hpp>

#include <thread>

#include "apps/desktop/backend/dispatcher.h"
#include "common/spawn.h"

namespace verdanook::desktop {

// Holds only a pointer to the app given to the constructor; dispatch reads its environment through
// it, so the app must outlive the dispatcher.
struct Dispatcher::State {
  AppHandle* app;
};

// reply.json is spliced in as raw text and must already be JSON; for example {true, "null"} gives
// {"ok":true,"value":null}.
std::string envelope_json(const Reply& reply) {
  return reply.ok ? "{\"ok\":true,\"value\":" + reply.json + "}" : "{\"ok\":false,\"error\":" + reply.json + "}";
}
// Dumping the text as a JSON string escapes its quotes, so it fits envelope_json's error slot.
Reply framework_failure(std::string_view text) { return {false, nlohmann::json(std::string(text)).dump()}; }
Reply command_not_found(std::string_view name) { return framework_failure("Command " + std::string(name) + " not found"); }

std::expected<CommandMessage, std::string> read_command_message(std::string_view json_text) {
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("cmd") || !j["cmd"].is_string()) {
    return std::unexpected(std::string("unreadable command message"));
  }
  // A present args value is serialized again; absent args become an empty string.
  return CommandMessage{j["cmd"].get<std::string>(), j.contains("args") ? j["args"].dump() : std::string()};
}

Dispatcher::Dispatcher(AppHandle& app) : state_(std::make_unique<State>(State{&app})) {}
Dispatcher::~Dispatcher() = default;
void Dispatcher::run_event(RunEvent) {}

// False only for names other than planet_request; otherwise resolve is called once, either here or
// later from the worker thread.
bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Resolver resolve) {
  if (name != "planet_request") return false;
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object() || !args.contains("request")) {
    resolve(framework_failure("command planet_request missing required key request"));
    return true;
  }
  auto request = args["request"];
  nlohmann::json input = {{"method", request.value("method", "")}, {"path", request.value("path", "")},
                          {"body", request.contains("body") ? request["body"] : nullptr}};
  const Env& env = state_->app->env();
  std::string interpreter = env.get("VERDANOOK_NODE").value_or("node");
  std::string script = env.get("VERDANOOK_PLANET_CLI").value_or("");
  // Everything is captured by value because the detached thread outlives this call.
  std::thread([interpreter, script, text = input.dump(), resolve] {
    auto failure = [&](std::string why) {
      resolve({false, nlohmann::json({{"code", "planet_request"}, {"message", "planet request failed: " + why}}).dump()});
    };
    common::SpawnOptions options;
    options.argv = {interpreter, script, "request"};
    options.stdin_mode = common::StreamMode::Pipe;
    // The request JSON goes to the child's stdin; its stdout and exit status come back.
    auto out = common::run_collect(options, text);
    if (!out) return failure("cannot run the planet client");
    auto answer = nlohmann::json::parse(out->out, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return failure("invalid planet response");
    // All four tests must pass: for example {"ok":true,"data":null} with no error object ends as
    // "planet request failed: planet request failed".
    if (answer.value("ok", false) && out->status.success() && answer.contains("data") && !answer["data"].is_null()) {
      return resolve({true, answer["data"].dump()});
    }
    if (answer.contains("error") && answer["error"].is_object()) return failure(answer["error"].value("message", ""));
    failure("planet request failed");
  }).detach();
  return true;
}

}  // namespace verdanook::desktop
