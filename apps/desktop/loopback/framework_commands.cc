#include "apps/desktop/loopback/framework_commands.h"

#include <string>

#include "apps/desktop/backend/framework_args.h"
#include "common/json_write.h"

namespace verdanook::desktop::loopback {
namespace {

// dialog_open: the arguments read as the window reads them; the chosen
// folder is VERDANOOK_TEST_DIALOG, unset or empty a cancelled dialog (null).
Reply dialog_open(const Env& env, std::string_view args_json) {
  if (auto options = read_dialog_options(args_json); !options) return framework_failure(options.error());
  auto answer = env.get("VERDANOOK_TEST_DIALOG");
  if (!answer || answer->empty()) return {true, "null"};
  std::string json;
  if (!common::json::append_string(json, *answer)) return {true, "null"};
  return {true, json};
}

// open_external {url}: http and https only, read as the window reads it.
// There is no browser to hand the link to here, so an accepted link is only
// acknowledged.
Reply open_external(std::string_view args_json) {
  auto url = read_external_url(args_json);
  if (!url) return framework_failure(url.error());
  return {true, "null"};
}

}  // namespace

std::optional<Reply> framework_command(const Env& env, std::string_view cmd, std::string_view args_json) {
  if (cmd == "dialog_open") return dialog_open(env, args_json);
  if (cmd == "window_start_dragging") return Reply{true, "null"};
  if (cmd == "open_external") return open_external(args_json);
  return std::nullopt;
}

}  // namespace verdanook::desktop::loopback
