// The command table: the eleven named commands the page may call, their one
// argument key `request`, and the exit handling. The shells (the GTK window
// and the loopback test executable) hand every command message here; what is
// not one of the eleven is the shell's own (framework commands such as the
// folder dialog) or "Command {} not found".
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/backend/app.h"
#include "common/json_parse.h"

namespace verdanook::desktop {

// The answer to one command: `ok` with `json` the result value (compact
// JSON, "null" for commands without one), or not `ok` with `json` the
// error value: a CommandError record {"code","message"} or, for failures
// that never reach a command (unknown name, unreadable argument), the
// framework's plain text as a JSON string. `hold` is what the answer's
// bytes are counted against (a planet answer's budget claim): the
// transports keep it until the page has the answer, and move rather than
// copy a reply, which may be hundreds of megabytes.
struct Reply {
  bool ok = false;
  std::string json;
  std::shared_ptr<const void> hold;
};

// The envelope both transports carry: {"ok":true,"value":…} or
// {"ok":false,"error":…}. The second form builds it in the reply's own
// buffer (without a copy of `json` when its capacity allows).
std::string envelope_json(const Reply& reply);
std::string envelope_json(Reply&& reply);
// The envelope's bytes before and after `json`.
std::string_view envelope_head(bool ok);
inline constexpr std::string_view kEnvelopeTail = "}";

// A failure outside any command, as the framework's plain text.
Reply framework_failure(std::string_view text);
// "Command {} not found".
Reply command_not_found(std::string_view name);

// One command message from the page: {"cmd": name, "args"?: object}.
struct CommandMessage {
  std::string cmd;
  std::string args_json;  // the compact JSON of "args"; empty when absent
};
// Reads a message; a failure is the framework's plain text.
std::expected<CommandMessage, std::string> read_command_message(std::string_view json_text);

// The one argument of `command`: the value under "request" in `args_json`
// (a message's "args"; empty when absent). `request` points into `args`.
// A payload that does not parse, or has no such key (not being an object,
// say), is the framework's argument failure as a plain-text Reply:
//   invalid args `request` for command `{command}`: {reader's complaint}
// with "command {command} missing required key request" as the complaint
// for a missing key.
struct RequestArgument {
  common::json::Document args;
  const common::json::Value* request = nullptr;
};
std::expected<RequestArgument, Reply> read_request_argument(std::string_view command, std::string_view args_json);
// The same failure for an argument that does not read as its record.
Reply invalid_args(std::string_view command, std::string_view complaint);

// The exit handling apart from the registries: stops the terminals, then
// the semantic workers (also when the terminals failed), and writes each
// failure's text as one line on `err`: "terminal cleanup failed: {}",
// "semantic cleanup failed: {}". Neither failure stops the exit.
void run_exit_cleanup(const std::function<std::expected<void, std::string>()>& terminals,
                      const std::function<std::expected<void, std::string>()>& semantic_workers, std::FILE* err);

// Called exactly once per dispatched command, on the calling thread for
// synchronous commands and on a worker thread for planet requests.
using Resolver = std::function<void(Reply)>;

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle& app);
  ~Dispatcher();  // runs the exit handling if nobody did; never hangs on a child
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when `name` is one of the eleven. Then `resolve` is (or will be)
  // called once; otherwise it is not called and the caller answers.
  // `args_json` is the message's "args" (empty when absent). Every command
  // but planet_request runs to its end before this returns; planet_request
  // returns at once and resolves from a worker thread.
  bool dispatch(std::string_view name, std::string_view args_json, Resolver resolve);

  enum class RunEvent { ExitRequested, Exit };
  // The app's run events: both exit events stop every terminal and semantic
  // worker; cleanup failures go to standard error, one line each.
  void run_event(RunEvent event);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace verdanook::desktop
